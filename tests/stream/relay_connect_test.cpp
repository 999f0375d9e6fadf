/*
 * Checks open_relay_connection, which connects a socket to the relay and then runs the plan's
 * callbacks in order: connected, authorize, registration. The registration text is sent as a
 * secured frame. A loopback listener plays the relay and reads the frames back with the same
 * TransportSecurity the client used. Plain and encrypted variants, with or without a send timeout,
 * must all yield a heartbeat frame followed by a registration frame. The second test shows that a
 * throwing authorize step stops the sequence before the registration is built, and that the
 * exception reaches the caller.
 */
#include "stream/relay_connect.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/relay_registration.h"
#include "stream/client_transport.h"
#include "stream/registration_content.h"

namespace brenmarlow::client {
namespace {

using protocol::MessageType;
using protocol::VideoCodec;

// The relay's view of one accepted connection: its frames opened as the relay opens them.
std::vector<protocol::Frame> read_frames(net::TcpListener& listener, std::size_t count,
                                         const net::TransportSecurity& receive) {
    // Waits up to three seconds for the client's connection, then reads exactly count frames.
    auto accepted = listener.accept(3000);
    if (!accepted) throw std::runtime_error("no connection arrived");
    std::vector<protocol::Frame> frames;
    for (std::size_t i = 0; i < count; ++i) {
        // Each frame is capped at 1 MiB and opened with the given security.
        frames.push_back(net::receive_secured_frame_within(*accepted, 3000, 1 << 20, receive));
    }
    return frames;
}

// Every caller's variant (send deadline or none, encryption or none) puts the same frames on
// the wire, in the order connect, authorization, registration.
TEST(RelayConnect, StepsRunInOrderAndTheRegistrationGoesThroughTheSendSecurity) {
    const std::vector<VideoCodec> codecs{VideoCodec::h264, VideoCodec::jpeg};
    struct Case {
        net::TransportEncryptionMode mode;
        std::optional<std::int64_t> send_timeout_ms;
    };
    // All four combinations of encryption on or off and send deadline set or absent.
    const std::vector<Case> cases{{net::TransportEncryptionMode::disabled, std::nullopt},
                                  {net::TransportEncryptionMode::required, std::nullopt},
                                  {net::TransportEncryptionMode::disabled, 3000},
                                  {net::TransportEncryptionMode::required, 3000}};
    for (const auto& [mode, send_timeout_ms] : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(mode)) + " timed " +
                     std::to_string(send_timeout_ms.has_value()));
        // Both sides use security.send: the client seals frames with it and read_frames opens them
        // with it, so the contexts match.
        const auto security = make_client_transport_security(mode, "s3cret");
        // Port 0 lets the system pick a free port, read back through listener.port().
        auto listener = net::TcpListener::listen({"127.0.0.1", 0});
        std::vector<std::string> steps;
        RelayConnectionPlan plan;
        plan.connect_timeout_ms = 1500;
        plan.connected = [&](net::TcpSocket& socket) {
            EXPECT_TRUE(socket.is_open());
            steps.push_back("connected");
        };
        plan.authorize = [&](net::TcpSocket& socket) {
            steps.push_back("authorize");
            // authorize sends its own heartbeat frame, so the relay can tell the authorization
            // step came before the registration.
            net::send_secured_frame_untimed(socket, MessageType::heartbeat, {}, security.send);
        };
        plan.registration = [&] {
            steps.push_back("registration");
            return encode_identity_registration("viewer", "wall-1", "host-7", "token", codecs);
        };
        plan.send_timeout_ms = send_timeout_ms;
        net::TcpSocket socket;
        // Runs to completion before any accept: the connection waits in the listener's backlog
        // while all three steps run and both frames are sent.
        open_relay_connection(socket, "127.0.0.1", listener.port(), plan, security.send);

        EXPECT_EQ(steps, (std::vector<std::string>{"connected", "authorize", "registration"}));
        const auto frames = read_frames(listener, 2, security.send);
        EXPECT_EQ(frames[0].message_type(), MessageType::heartbeat);
        ASSERT_EQ(frames[1].message_type(), MessageType::registration);
        // The payload goes through the server's own parser, so both sides must agree on the
        // registration format.
        const auto parsed = server::parse_registration(protocol::as_text(frames[1].payload));
        EXPECT_EQ(parsed.role, "viewer");
        EXPECT_EQ(parsed.device, "wall-1");
        EXPECT_EQ(parsed.target, "host-7");
        EXPECT_EQ(parsed.video_codecs, codecs);
    }
}

TEST(RelayConnect, AFailedAuthorizationSendsNoRegistration) {
    auto listener = net::TcpListener::listen({"127.0.0.1", 0});
    bool built = false;
    RelayConnectionPlan plan;
    plan.connect_timeout_ms = 1500;
    // Throws in place of a relay refusal, before registration would be built.
    plan.authorize = [](net::TcpSocket&) { throw std::runtime_error("lease refused"); };
    plan.registration = [&] {
        built = true;
        return std::string();
    };
    {
        // The socket lives in an inner scope, so its connection is closed before the relay side
        // tries to read.
        net::TcpSocket socket;
        try {
            open_relay_connection(socket, "127.0.0.1", listener.port(), plan, {});
            ADD_FAILURE();
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "lease refused");
        }
    }
    // built stays false: registration is never called after authorize fails.
    EXPECT_FALSE(built);
    // The caller's socket closed with its scope: the relay sees the end, not a frame.
    EXPECT_THROW(read_frames(listener, 1, {}), std::exception);
}

}  // namespace
}  // namespace brenmarlow::client
