/*
 * An end-to-end check that the relay ends a connection when it sends a message type its role may
 * not send. Each case runs its own loopback relay with a registered host. Viewer roles first also
 * register a viewer for viewer_id that targets the host. The peer under test sends a heartbeat and
 * then the forbidden type. It must get the error "message_not_allowed_for_role" and then be closed
 * by the relay.
 */
#include <gtest/gtest.h>

#include "tests/server/relay_peer.h"
#include "tests/server/relay_test_support.h"

namespace brenmarlow::server {
namespace {

using protocol::MessageType;
using testing::eventually;
using testing::loopback_relay_options;
using testing::PeerRegistration;
using testing::RelayPeer;
using testing::RunningRelay;

constexpr const char* host_id = "11111111-2222-4333-8444-555555555555";
constexpr const char* viewer_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// The helper registers the peer and waits for the relay's log line confirming it, so the caller
// knows registration finished before it sends anything. On a timeout the full log is printed.
std::unique_ptr<RelayPeer> registered(RunningRelay& relay, std::string role, std::string device,
                                      std::string target = "") {
    PeerRegistration r;
    r.role = std::move(role);
    r.device = std::move(device);
    r.target = std::move(target);
    auto peer = std::make_unique<RelayPeer>(relay.port());
    peer->register_as(r);
    std::string line = "registered role=" + r.role + " device=" + r.device;
    EXPECT_TRUE(eventually([&] { return relay.log_contains(line); })) << relay.log_text();
    return peer;
}

TEST(RelayDispatchE2E, TypesOutsideTheRoleTableEndTheConnection) {
    struct Case {
        const char* role;
        const char* device;
        const char* target;
        MessageType type;
    } cases[] = {
        {"host-cursor", host_id, "", MessageType::clipboard},
        {"viewer-cursor", viewer_id, host_id, MessageType::input},
        {"host", host_id, "", MessageType::agent_challenge},  // leases are off
        {"viewer", viewer_id, host_id, MessageType::registration},
    };
    for (const auto& c : cases) {
        RunningRelay relay(loopback_relay_options());
        auto host = registered(relay, "host", host_id);
        std::unique_ptr<RelayPeer> viewer;
        // Only the viewer roles need this viewer registered for viewer_id before the peer under
        // test joins.
        if (std::string(c.role).starts_with("viewer")) {
            viewer = registered(relay, "viewer", viewer_id, host_id);
        }
        std::unique_ptr<RelayPeer> peer =
            std::string(c.role) == "host" ? std::move(host) : registered(relay, c.role, c.device, c.target);
        // The heartbeat goes first, so the error and the close can only come from the forbidden
        // frame that follows.
        peer->send_text(MessageType::heartbeat, "x");  // allowed for every role
        peer->send_text(c.type, "payload");
        EXPECT_EQ(peer->receive_error(), "message_not_allowed_for_role") << c.role;
        EXPECT_TRUE(peer->closed_by_relay()) << c.role;
    }
}

}  // namespace
}  // namespace brenmarlow::server
