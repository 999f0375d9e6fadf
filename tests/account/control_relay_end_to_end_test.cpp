// A console signed in to the account double proves control leases through the project's relay,
// which requires leases and trusts the double's authorization keys, to a scripted agent host;
// then it registers as a viewer and receives the host's frames.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/control_relay_authorization.h"
#include "account/protected_session_file.h"
#include "protocol/media.h"
#include "tests/account/console_fixture.h"
#include "tests/server/relay_test_support.h"
#include "tests/support/lease_test_support.h"

namespace brenmarlow::account::testing {
namespace {

using protocol::MessageType;
using protocol::VideoCodec;

const std::vector<VideoCodec> h264_only{VideoCodec::h264};

protocol::Bytes keyframe(std::uint64_t sequence) {
    protocol::VideoFrame frame;
    frame.has_metadata = true;
    frame.sequence = sequence;
    frame.capture_timestamp_ms = 1700000000000 + sequence;
    frame.width = 640;
    frame.height = 360;
    frame.codec = VideoCodec::h264;
    frame.keyframe = true;
    frame.picture.assign(256, static_cast<std::uint8_t>(sequence));
    return protocol::encode_video_frame(frame);
}

void register_with_codecs(net::TcpSocket& socket, std::string_view role, std::string_view device,
                          std::string_view target) {
    protocol::RegistrationInputs inputs;
    inputs.role = role;
    inputs.device = device;
    inputs.target = target;
    inputs.video_codecs = h264_only;
    net::send_frame(socket, MessageType::registration,
                    protocol::as_bytes(protocol::encode_registration(inputs)), 2000);
}

class ControlRelayEndToEnd : public ConsoleWorld {
  protected:
    ControlRelayEndToEnd() {
        // The relay checks leases against the real clock, so the double issues them now.
        service_now_ = local_now_ = static_cast<std::int64_t>(test_support::unix_now_seconds());
        auto client = make_client();
        session_ = std::make_unique<AccountSession>(
            client, folder_.path() / "data" / std::string(protected_session_file_name),
            AccountSessionOptions{[this] { return local_now_.load(); }, test_key(folder_)});
        session_->adopt_credentials(register_with_device(*client, "operator"));

        server::ServerOptions options = server::testing::loopback_relay_options();
        options.lease_required = true;
        options.relay_instance_id = config_.central_relay_instance_id;
        options.authorization_keys = release_authorization_keys(config_);
        // A console connects before it fetches its lease over HTTPS, which takes seconds on a
        // loaded machine under the sanitizers.
        options.first_frame_timeout_ms = 30000;
        relay_ = std::make_unique<server::testing::RunningRelay>(std::move(options));
        connect_agent();
    }

    ~ControlRelayEndToEnd() override {
        stop_ = true;
        if (agent_thread_.joinable()) agent_thread_.join();
        if (video_thread_.joinable()) video_thread_.join();
    }

    // The paired device's agent: a host lease from the double for its binding, proven to the
    // relay, then registered as the host and serving control authorizations in the background.
    void connect_agent() {
        agent_.device_id = std::string(test_device);
        agent_.account_id = session_->snapshot().account_id;
        for (const AccountDevice& device : session_->list_devices().devices) {
            if (device.device_id == test_device) agent_.binding_id = device.binding_id;
        }
        ASSERT_FALSE(agent_.binding_id.empty());

        authorization::HostLease lease;
        lease.kid = test_support::service_keys().current_authorization.key_id;
        lease.lease_id = protocol::random_uuid_v4();
        lease.account_id = agent_.account_id;
        lease.device_id = agent_.device_id;
        lease.binding_id = agent_.binding_id;
        lease.device_pubkey_sha256 =
            lease_protocol::device_public_key_sha256(agent_.device_key.public_key());
        lease.relay_instance_id = config_.central_relay_instance_id;
        lease.issued_at = static_cast<std::uint64_t>(service_now_.load());
        lease.expires_at = lease.issued_at + 600;
        lease.signature =
            signing_key_of(test_support::service_keys().current_authorization_private.get())
                .sign_digest_low_s(authorization::signing_input_digest(
                    authorization::host_lease_signing_input(lease)));

        host_ = std::make_unique<test_support::ScriptedAgentHost>(relay_->port(), agent_, lease);
        ASSERT_TRUE(host_->authenticate()) << relay_->log_text();
        protocol::RegistrationInputs inputs;
        inputs.role = "host";
        inputs.device = agent_.device_id;
        inputs.video_codecs = h264_only;
        host_->peer.send(MessageType::registration,
                         protocol::as_bytes(protocol::encode_registration(inputs)));
        ASSERT_TRUE(server::testing::eventually([&] {
            return relay_->log_contains("registered role=host device=" + agent_.device_id);
        })) << relay_->log_text();
        // A failure ends a thread quietly: the relay closed the host, and the tiles report
        // what they missed.
        agent_thread_ = std::thread([this] {
            try {
                serve_agent();
            } catch (const std::exception&) {
            }
        });
        video_thread_ = std::thread([this] {
            try {
                stream_video();
            } catch (const std::exception&) {
            }
        });
    }

    // Answers challenge requests and proofs in whatever order consoles interleave them. A
    // receive that times out mid-frame would lose the frame's start, so it waits long.
    void serve_agent() {
        std::map<std::string, lease_protocol::AgentChallengeRequest> pending;
        while (!stop_) {
            std::optional<protocol::Frame> frame = host_->peer.receive(200);
            if (frame && frame->message_type() == MessageType::agent_challenge_request) {
                const auto request = lease_protocol::decode_agent_challenge_request(frame->payload);
                pending[request.relay_connection_id] = request;
                std::lock_guard lock(send_mutex_);
                host_->send_answer(host_->answer_for(request));
            } else if (frame && frame->message_type() == MessageType::control_proof) {
                const auto proof = lease_protocol::read_control_proof(frame->payload);
                const auto request = pending.find(proof.relay_connection_id);
                if (request == pending.end()) continue;
                std::lock_guard lock(send_mutex_);
                host_->send_acceptance(
                    test_support::ScriptedAgentHost::acceptance_for(request->second, *host_));
                pending.erase(request);
            }
        }
    }

    // Key frames every 20 ms, so a viewer that joins at any time soon has one.
    void stream_video() {
        for (std::uint64_t sequence = 1; !stop_; ++sequence) {
            {
                std::lock_guard lock(send_mutex_);
                host_->peer.send(MessageType::video_frame, keyframe(sequence));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // One console tile: proves its lease, registers as a viewer of the device and waits for a
    // frame. Returns "" when a frame arrived, else what went wrong.
    std::string run_tile(const std::string& viewer_id) {
        try {
            net::TcpSocket socket = net::TcpSocket::connect("127.0.0.1", relay_->port(), 2000);
            authorize_control_relay_connection(socket, *session_, config_, "viewer", viewer_id,
                                               test_device, 31);
            register_with_codecs(socket, "viewer", viewer_id, test_device);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < deadline) {
                const protocol::Frame frame = net::receive_frame_until(socket, 10000, 1 << 20);
                if (frame.message_type() != MessageType::video_frame) continue;
                const protocol::VideoFrame video = protocol::parse_video_frame(frame.payload);
                return video.codec == VideoCodec::h264 && video.keyframe
                           ? std::string()
                           : std::string("unexpected video frame");
            }
            return "no video frame within 10 s";
        } catch (const std::exception& failure) {
            return failure.what();
        }
    }

    std::unique_ptr<AccountSession> session_;
    std::unique_ptr<server::testing::RunningRelay> relay_;
    test_support::AgentIdentity agent_;
    std::unique_ptr<test_support::ScriptedAgentHost> host_;
    std::mutex send_mutex_;
    std::thread agent_thread_;
    std::thread video_thread_;
    std::atomic<bool> stop_{false};
};

TEST_F(ControlRelayEndToEnd, AConsoleProvesItsLeaseAndReceivesTheHostsFrames) {
    EXPECT_EQ(run_tile("viewer-control-001"), "") << relay_->log_text();
    EXPECT_TRUE(relay_->log_contains("registered role=viewer device=viewer-control-001 target=" +
                                     agent_.device_id))
        << relay_->log_text();
    // The lease is single-use: a second connection must fetch its own, which the session does.
    EXPECT_EQ(run_tile("viewer-control-001~0123456789abcdef0123456789abcdef"), "")
        << relay_->log_text();
}

TEST_F(ControlRelayEndToEnd, TwoTilesAtOnceEachCompleteWithTheirOwnLease) {
    auto first = std::async(std::launch::async, [&] { return run_tile("viewer-tile-001"); });
    auto second = std::async(std::launch::async, [&] { return run_tile("viewer-tile-002"); });
    EXPECT_EQ(first.get(), "") << relay_->log_text();
    EXPECT_EQ(second.get(), "") << relay_->log_text();
}

}  // namespace
}  // namespace brenmarlow::account::testing
