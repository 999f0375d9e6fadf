#pragma once
// BrenmarlowClient's entry: parse the options, check the agent channel, run one mode, and map
// every failure to an exit code (0 success, 1 fatal error, 2 argument error) with its line on
// standard error. Runs on the main thread.

#include <functional>

#include "client/entry/host_mode.h"
#include "client/viewer/viewer_mode.h"
#include "stream/client_runtime.h"

namespace brenmarlow::client {

struct ClientServices {
    HostModeServices host;
    ViewerModeServices viewer;
    // True when the inherited standard input is a usable agent authorization channel.
    std::function<bool()> agent_channel_usable;
};

int run_client(int argc, const char* const* argv, const ClientServices& services,
               ClientRuntime& runtime);

// Descriptor 0 checked as the agent authorization client checks it (an AF_UNIX SOCK_SEQPACKET
// socket whose peer is root or our parent).
bool standard_input_is_agent_channel();

}  // namespace brenmarlow::client
