#include "protocol/endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace brenmarlow::protocol {
namespace {

TEST(LoopbackHost, OnlyAddressesThatCannotLeaveThisMachine) {
    const std::pair<std::string, bool> hosts[] = {{"localhost", true},
                                                  {"127.0.0.1", true},
                                                  {"127.1.2.3", true},
                                                  {"127.255.255.255", true},
                                                  {"::1", true},
                                                  {"[::1]", true},
                                                  {"0:0:0:0:0:0:0:1", true},
                                                  {"LOCALHOST", false},
                                                  {"0.0.0.0", false},
                                                  {"128.0.0.1", false},
                                                  {"", false},
                                                  {"127.example.com", false},
                                                  {"127.0.0.1.example", false},
                                                  {"127.256.0.1", false},
                                                  {"127.1", false},
                                                  {" 127.0.0.1", false},
                                                  {"::", false},
                                                  {"::ffff:127.0.0.1", false},
                                                  {"[127.0.0.1]", false},
                                                  {"[::1", false},
                                                  {"[]", false}};
    // Streaming the host labels each failing row, since all rows share one expectation.
    for (const auto& [host, loopback] : hosts) {
        EXPECT_EQ(is_loopback_host(host), loopback) << host;
    }
}

}  // namespace
}  // namespace brenmarlow::protocol
