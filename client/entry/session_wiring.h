#pragma once
// The production services of BrenmarlowClient: the real keep-awake, agent channel check,
// sessions, window and relay services.

#include "client/entry/client_entry.h"
#include "client/host/host_session.h"

namespace brenmarlow::client {

ClientServices production_client_services();

// The real plug-ins of a host session: XTest remote input and the consent prompt program. The
// receive loop decides per frame whether remote input is enabled and which request policy holds.
HostSessionServices production_host_session_services();

}  // namespace brenmarlow::client
