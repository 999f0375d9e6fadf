#pragma once
// What this process can encode and decode: the codec probe of client/encode as the
// registration reports it, computed once per process; safe from any thread.

#include "stream/registration_content.h"

namespace brenmarlow::client {

const HostCodecCapabilities& host_codec_capabilities();

}  // namespace brenmarlow::client
