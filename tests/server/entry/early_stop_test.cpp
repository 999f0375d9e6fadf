#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>

#include "server/relay_server.h"

namespace brenmarlow::server {
namespace {

// A front end may be told to stop (a signal, say) before its thread has reached run(); the
// relay must then not start serving.
TEST(RelayEarlyStop, StopBeforeRunIsNotLost) {
    ServerOptions options;
    options.listen = {"127.0.0.1", 0};
    options.discovery_enabled = false;
    std::ostringstream out;
    std::ostringstream err;
    RelayServer relay(std::move(options), out, err);
    relay.stop();
    auto finished = std::async(std::launch::async, [&] { relay.run(); });
    const bool returned = finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!returned) {
        relay.stop();  // let the test end instead of hanging
    }
    finished.get();
    EXPECT_TRUE(returned) << "run() kept serving after an earlier stop()";
    EXPECT_EQ(relay.listening_port(), 0);
}

}  // namespace
}  // namespace brenmarlow::server
