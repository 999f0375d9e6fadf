// Status probes against the in-process relay and against scripted listeners that answer with
// every kind of wrong reply.

#include "stream/relay_probe.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "protocol/frame.h"
#include "protocol/net/tcp_socket.h"
#include "tests/server/relay_test_support.h"

namespace brenmarlow::client {
namespace {

using server::testing::loopback_relay_options;
using server::testing::RunningRelay;

// The token the real relay is started with; probes that send any other token must be refused.
const std::string relay_token = "probe-token-3310";

// Builds a status reply with the given status, every counter at zero and a host_device line. A
// parser reading it gets as far as judging the status value.
std::string status_payload(const std::string& status) {
    std::string text = "status=" + status + "\n";
    for (const char* field :
         {"uptime_ms", "hosts", "viewers", "active_connections", "relayed_frames", "relayed_inputs",
          "relayed_clipboards", "relayed_file_messages", "relayed_frame_bytes",
          "relayed_input_bytes", "relayed_clipboard_bytes", "relayed_file_bytes",
          "rejected_registrations"}) {
        text += std::string(field) + "=0\n";
    }
    return text + "host_device=h1\n";
}

// Encodes a plain, unsecured frame, as a relay without encryption sends it.
protocol::Bytes frame_bytes(protocol::MessageType type, const std::string& payload) {
    return protocol::encode_frame(type, protocol::as_bytes(payload));
}

// Accepts one connection on a loopback port, reads the request frame and sends `reply` (or
// nothing and holds the connection when `reply` is empty).
class ScriptedListener {
  public:
    // The accept thread starts in the constructor, so the port is already listening when
    // endpoint() is read.
    explicit ScriptedListener(protocol::Bytes reply)
        : listener_(net::TcpListener::listen({"127.0.0.1", 0})), reply_(std::move(reply)) {
        thread_ = std::thread([this] {
            // Waits up to five seconds for the probe; with no connection the thread simply ends.
            auto socket = listener_.accept(5000);
            if (!socket) return;
            try {
                // The request is read and discarded, with a 64 KiB cap.
                net::receive_frame_until(*socket, 5000, 65536);
                if (!reply_.empty()) {
                    net::send_all(*socket, reply_.data(), reply_.size(),
                                  net::deadline_after_ms(2000));
                }
                // Hold the connection until the probe lets go of it.
                std::array<std::uint8_t, 1> byte{};
                // Returns or throws once the probe closes or three seconds pass. The catch
                // swallows any exception, so the thread always ends and the destructor's join can
                // finish.
                net::recv_exact_until(*socket, byte.data(), 1, net::deadline_after_ms(3000));
            } catch (const std::exception&) {
            }
        });
    }
    // Joins before closing, so the destructor blocks until the scripted exchange is over.
    ~ScriptedListener() {
        thread_.join();
        listener_.close();
    }
    protocol::Endpoint endpoint() const { return {"127.0.0.1", listener_.port()}; }

  private:
    net::TcpListener listener_;
    protocol::Bytes reply_;
    std::thread thread_;
};

TEST(RelayProbe, KindsAndMessagesOfScriptedReplies) {
    protocol::Bytes bad_magic = frame_bytes(protocol::MessageType::status_response, "x");
    // Flipping every bit of the first byte breaks the magic while the rest of the frame stays well
    // formed.
    bad_magic[0] ^= 0xFF;
    // An empty-payload frame whose length bytes are then overwritten to claim more than the probe
    // accepts.
    protocol::Bytes oversize = frame_bytes(protocol::MessageType::status_response, "");
    oversize[8] = 0x01;  // a 65537-byte payload announced in the length field
    oversize[9] = 0x00;
    oversize[10] = 0x01;
    struct Case {
        const char* name;
        protocol::Bytes reply;
        StatusProbeKind kind;
        std::string message_start;
    };
    // Only an error frame carrying auth_failed counts as an auth failure; any other error code is
    // an unexpected response. The silent listener sends nothing, so the probe's wait runs out at
    // the transport step.
    const Case cases[] = {
        {"status not ok",
         frame_bytes(protocol::MessageType::status_response, status_payload("draining")),
         StatusProbeKind::status_not_ok, "server status is not ok: draining"},
        {"auth refusal", frame_bytes(protocol::MessageType::error, "auth_failed"),
         StatusProbeKind::auth_failed, "status request rejected: auth_failed"},
        {"other refusal", frame_bytes(protocol::MessageType::error, "busy"),
         StatusProbeKind::unexpected_response, "status request rejected: busy"},
        {"wrong type", frame_bytes(protocol::MessageType::heartbeat, ""),
         StatusProbeKind::unexpected_response, "unexpected status response message type"},
        {"bad frame", bad_magic, StatusProbeKind::unexpected_response,
         "unexpected status response frame: Brenmarlow frame magic does not match."},
        {"too big", oversize, StatusProbeKind::unexpected_response,
         "unexpected status response frame: Brenmarlow frame exceeds maximum payload size."},
        {"bad payload", frame_bytes(protocol::MessageType::status_response, "status=ok\n"),
         StatusProbeKind::invalid_status_payload,
         "invalid status response payload: Missing status field"},
        {"silent", {}, StatusProbeKind::transport_failed, "status response transport failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedListener listener(c.reply);
        // The plain variant sends an unencrypted request with a 1000 ms timeout.
        const StatusProbeResult result = probe_relay_status_plain(listener.endpoint(), "t", 1000);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.kind, c.kind) << result.message;
        // Only the start is compared, because transport and frame messages end with text from
        // lower layers.
        EXPECT_TRUE(result.message.starts_with(c.message_start)) << result.message;
        // Only a status that is not ok is kept.
        EXPECT_EQ(result.status.has_value(), c.kind == StatusProbeKind::status_not_ok);
    }
}

// A relay running in this process gives real answers, covering success and token refusal.
TEST(RelayProbe, AgainstARealRelay) {
    auto options = loopback_relay_options();
    options.token = relay_token;
    RunningRelay relay(std::move(options));
    const protocol::Endpoint endpoint{"127.0.0.1", relay.port()};

    // Success means kind ok, an empty message and the parsed status.
    const StatusProbeResult ok = probe_relay_status_plain(endpoint, relay_token, 750);
    EXPECT_TRUE(ok.ok) << ok.message;
    EXPECT_EQ(ok.kind, StatusProbeKind::ok);
    EXPECT_EQ(ok.message, "");
    ASSERT_TRUE(ok.status);
    EXPECT_EQ(ok.status->status, "ok");
    // probe_verified_status gives only a yes or no: true here, false for each refused token below.
    EXPECT_TRUE(probe_verified_status(endpoint, relay_token, 750));

    // A wrong token and an empty one are both refused with auth_failed.
    for (const char* token : {"wrong-token", ""}) {
        const StatusProbeResult refused = probe_relay_status_plain(endpoint, token, 750);
        EXPECT_EQ(refused.kind, StatusProbeKind::auth_failed) << refused.message;
        EXPECT_EQ(refused.message, "status request rejected: auth_failed");
        EXPECT_FALSE(probe_verified_status(endpoint, token, 750));
    }

    // A relay without encryption refuses an encrypted request.
    net::TransportSecurityContext encrypted;
    // Each direction has its own context string: client-to-server for sending, server-to-client
    // for receiving.
    encrypted.send = net::TransportSecurity(net::TransportEncryptionMode::required, "secret",
                                            std::string(net::client_to_server_context));
    encrypted.receive = net::TransportSecurity(net::TransportEncryptionMode::required, "secret",
                                               std::string(net::server_to_client_context));
    EXPECT_FALSE(probe_relay_status(endpoint, relay_token, 750, encrypted).ok);
}

TEST(RelayProbe, ConnectFailuresAndBadTimeouts) {
    // A port that was just free: nothing listens there.
    const std::uint16_t closed = net::TcpListener::listen({"127.0.0.1", 0}).port();
    // A refused connection is reported as connect_failed, with the socket layer's text after the
    // connect failed: prefix.
    const StatusProbeResult refused = probe_relay_status_plain({"127.0.0.1", closed}, "t", 300);
    EXPECT_EQ(refused.kind, StatusProbeKind::connect_failed);
    EXPECT_EQ(refused.message, "connect failed: connect to 127.0.0.1:" + std::to_string(closed) +
                                   " failed with errno 111 (Connection refused)")
        << refused.message;

    // A zero timeout is reported as a transport failure of the request step, not as a connect
    // failure, even though nothing listens on the port.
    const StatusProbeResult zero = probe_relay_status_plain({"127.0.0.1", closed}, "t", 0);
    EXPECT_EQ(zero.kind, StatusProbeKind::transport_failed);
    EXPECT_EQ(zero.message,
              "status request transport failed: Socket receive frame timeout must be positive.");
}

TEST(RelayProbe, LimitsCutStepsToTheDeadlineBoundTheAnswerAndKeepTheStepsOwnText) {
    const std::uint16_t closed = net::TcpListener::listen({"127.0.0.1", 0}).port();
    StatusProbeLimits late;
    late.step_timeout_ms = 1000;
    // A deadline that has already passed.
    late.deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
    // The probe must give up before trying to connect, and detail keeps the step's own text.
    const StatusProbeResult expired =
        probe_relay_status_within({"127.0.0.1", closed}, "t", late, {});
    EXPECT_EQ(expired.kind, StatusProbeKind::connect_failed);
    EXPECT_EQ(expired.detail, "the readiness deadline passed before the StatusRequest.")
        << "no connect is tried once the deadline has passed";

    // 70000 bytes: over the default answer limit, within a larger one.
    const protocol::Bytes large =
        frame_bytes(protocol::MessageType::status_response, std::string(70000, 'x'));
    StatusProbeLimits roomy;
    roomy.step_timeout_ms = 1000;
    // A 4 MiB limit, which admits the 70000-byte answer the default refuses.
    roomy.answer_limit_bytes = 4194304;
    struct Case {
        const char* name;
        protocol::Bytes reply;
        StatusProbeLimits limits;
        StatusProbeKind kind;
        bool has_detail;
    };
    StatusProbeLimits standard;
    standard.step_timeout_ms = 1000;
    // Under the default limit the large reply fails as an oversized frame. Under the roomy limit
    // it is read but is not a valid status payload. A refusal and a not-ok status are reported
    // without detail.
    const Case cases[] = {
        {"large, default limit", large, standard, StatusProbeKind::unexpected_response, true},
        {"large, larger limit", large, roomy, StatusProbeKind::invalid_status_payload, true},
        {"refusal", frame_bytes(protocol::MessageType::error, "busy"), standard,
         StatusProbeKind::unexpected_response, false},
        {"not ok", frame_bytes(protocol::MessageType::status_response, status_payload("draining")),
         standard, StatusProbeKind::status_not_ok, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedListener listener(c.reply);
        const StatusProbeResult result =
            probe_relay_status_within(listener.endpoint(), "t", c.limits, {});
        EXPECT_EQ(result.kind, c.kind) << result.message;
        EXPECT_EQ(!result.detail.empty(), c.has_detail) << result.detail;
        // When detail is set the message ends with it, so the step's text survives unchanged.
        if (c.has_detail) EXPECT_TRUE(result.message.ends_with(result.detail)) << result.message;
    }
}

TEST(RelayProbe, FailureTextsAndKindNames) {
    struct Case {
        const char* text;
        bool connect;
        bool frame;
    };
    // Connect failures are recognized by connect wording, yet reconnect failed is not one. Frame
    // format failures are recognized by the frame layer's messages, including any text ending in
    // exceeds maximum payload size.
    const Case cases[] = {
        {"connect failed with errno 111", true, false},
        {"connect_timeout", true, false},
        {"getaddrinfo failed", true, false},
        {"the connect timed out.", true, false},
        {"reconnect failed", false, false},
        {"Brenmarlow frame magic does not match.", false, true},
        {"Unsupported Brenmarlow protocol version.", false, true},
        {"Unknown Brenmarlow message type.", false, true},
        {"x exceeds maximum payload size.", false, true},
        {"socket closed while receiving frame.", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_connect_failure_text(c.text), c.connect) << c.text;
        EXPECT_EQ(is_frame_format_failure_text(c.text), c.frame) << c.text;
    }
    EXPECT_EQ(status_probe_kind_name(StatusProbeKind::invalid_status_payload),
              "invalid_status_payload");
    // A value outside the enum is named unknown instead of throwing.
    EXPECT_EQ(status_probe_kind_name(static_cast<StatusProbeKind>(9)), "unknown");
}

}  // namespace
}  // namespace brenmarlow::client
