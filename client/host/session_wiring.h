#pragma once
// The production services of BrenmarlowClient: the real keep-awake, agent channel check,
// sessions, window and relay services.

#include "client/host/client_entry.h"

namespace brenmarlow::client {

ClientServices production_client_services();

}  // namespace brenmarlow::client
