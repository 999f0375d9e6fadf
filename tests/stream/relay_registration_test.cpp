/*
 * Exercises the client side of relay registration: the message each role builds, the codec lists a
 * host or viewer advertises, the build identity hash, the labels on transport security, and the
 * frame exchange with a relay. Content tests pass make_client_registration through
 * server::parse_registration, so they check what the server side reads back rather than raw bytes.
 * Exchange tests point register_with_relay at one of two relays. ScriptedRelay is a loopback
 * thread that records frame types and replies from a fixed list. RunningRelay is a real relay that
 * demands leases, and RecordingAuthorizer answers its host challenge and logs each callback.
 */
#include "stream/relay_registration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "client/capabilities/codec_capabilities.h"
#include "server/relay_registration.h"
#include "stream/client_session_result.h"
#include "stream/client_transport.h"
#include "stream/registration_content.h"
#include "tests/server/lease_test_support.h"

namespace brenmarlow::client {
namespace {

using protocol::MessageType;
using protocol::VideoCodec;

// Sets a target and both allow and grant lists on one option set, so each role test can show which
// of these its registration keeps and which it drops.
ClientOptions base_options() {
    ClientOptions options;
    options.device_id = "host-001";
    options.target = "host-009";
    options.token = "shared-token";
    options.device_token = "device-token";
    options.allow_viewers = {"viewer-a"};
    options.grant_input_to = {"viewer-b"};
    return options;
}

TEST(RegistrationContent, EachRoleCarriesItsFields) {
    const auto options = base_options();
    const auto host = server::parse_registration(
        make_client_registration(options, "host", false, host_codec_capabilities()));
    EXPECT_EQ(host.role, "host");
    EXPECT_EQ(host.device, "host-001");
    // A host registration drops the target even though the options set one; of the roles tested,
    // only viewer and viewer-cursor keep it.
    EXPECT_EQ(host.target, "");
    EXPECT_EQ(host.allow_viewer, std::vector<std::string>{"viewer-a"});
    EXPECT_EQ(host.grant_input, std::vector<std::string>{"viewer-b"});
    // This machine encodes H.264 in software and HEVC not at all.
    EXPECT_EQ(host.video_codecs, (std::vector<VideoCodec>{VideoCodec::h264, VideoCodec::jpeg}));
    EXPECT_EQ(host.agent_control_version, 2U);
    EXPECT_EQ(host.client_build, client_build_identity());
    EXPECT_EQ(host.video_codec_probe, host_codec_capabilities().probe_text);
    // rfind at position 0 is a prefix test: it returns 0 only when the probe text starts with this
    // string, leaving whatever follows nvenc= free to vary.
    EXPECT_EQ(host.video_codec_probe.rfind("h264e=1,h264d=1,hevce=0,hevcd=0;mf=ok;nvenc=", 0), 0U);
    EXPECT_TRUE(host.has_token_proof_v2);
    EXPECT_TRUE(host.has_device_token_proof_v2);

    // Both cursor roles carry only identity: codecs, build, probe, control version and the viewer
    // list all come back empty or zero.
    for (const std::string role : {"host-cursor", "viewer-cursor"}) {
        const auto cursor = server::parse_registration(
            make_client_registration(options, role, false, host_codec_capabilities()));
        EXPECT_TRUE(cursor.video_codecs.empty()) << role;
        EXPECT_TRUE(cursor.client_build.empty()) << role;
        EXPECT_TRUE(cursor.video_codec_probe.empty()) << role;
        EXPECT_EQ(cursor.agent_control_version, 0U) << role;
        EXPECT_TRUE(cursor.allow_viewer.empty()) << role;
        EXPECT_EQ(cursor.target, role == "viewer-cursor" ? "host-009" : "") << role;
    }
    const auto viewer = server::parse_registration(
        make_client_registration(options, "viewer", false, host_codec_capabilities()));
    EXPECT_EQ(viewer.target, "host-009");
    EXPECT_TRUE(viewer.allow_viewer.empty());

    // Passing true as the third argument is lease mode: the registration then carries neither
    // token nor device token, and all four proof flags are false.
    const auto leased = server::parse_registration(
        make_client_registration(options, "host", true, host_codec_capabilities()));
    EXPECT_FALSE(leased.has_token_proof || leased.has_token_proof_v2);
    EXPECT_FALSE(leased.has_device_token_proof || leased.has_device_token_proof_v2);
    EXPECT_TRUE(leased.token.empty() && leased.device_token.empty());
}

TEST(RegistrationContent, CodecListsFollowTheOptionAndTheCapabilities) {
    HostCodecCapabilities none;
    HostCodecCapabilities all{true, true, true, true, "probe"};
    HostCodecCapabilities h264_only{true, true, false, false, "probe"};
    using List = std::vector<VideoCodec>;
    // With no capability at all, JPEG is the only codec whatever the option asks for, and JPEG
    // closes each list in this test.
    EXPECT_EQ(host_codec_list("h264", none), List{VideoCodec::jpeg});
    EXPECT_EQ(host_codec_list("auto", none), List{VideoCodec::jpeg});
    EXPECT_EQ(host_codec_list("auto", all),
              (List{VideoCodec::hevc, VideoCodec::h264, VideoCodec::jpeg}));
    // Asking for HEVC when it is unavailable falls back to H.264 plus JPEG rather than to JPEG
    // alone.
    EXPECT_EQ(host_codec_list("hevc", h264_only), (List{VideoCodec::h264, VideoCodec::jpeg}));
    // An explicit h264 leaves HEVC out even when it is available; of the options tested, only auto
    // puts HEVC first.
    EXPECT_EQ(host_codec_list("h264", all), (List{VideoCodec::h264, VideoCodec::jpeg}));
    EXPECT_EQ(host_codec_list("jpeg", all), List{VideoCodec::jpeg});
    // The viewer list depends only on capabilities and uses the same HEVC, H.264, JPEG order as
    // host auto.
    EXPECT_EQ(viewer_codec_list(all), (List{VideoCodec::hevc, VideoCodec::h264, VideoCodec::jpeg}));
    EXPECT_EQ(viewer_codec_list(none), List{VideoCodec::jpeg});
}

TEST(BuildIdentity, HashesTheFileOrSaysUnavailable) {
    // The pid in the directory name keeps concurrent test processes from sharing files; remove_all
    // at the end deletes the directory.
    const auto dir =
        std::filesystem::temp_directory_path() / ("build-identity-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto small = dir / "small";
    std::ofstream(small) << "abc";
    // SHA-256("abc") begins ba7816bf8f01cfea414140de.
    EXPECT_EQ(file_build_identity(small.string()), "sha256:ba7816bf8f01cfea414140de");
    const auto empty = dir / "empty";
    std::ofstream(empty).close();
    // An empty file gives the unavailable form, as a missing file does, rather than the hash of no
    // bytes.
    EXPECT_EQ(file_build_identity(empty.string()), "sha256:unavailable");
    const auto large = dir / "large";
    std::ofstream(large).close();
    std::filesystem::resize_file(large, 268435457);  // sparse: nothing is written
    // 268435457 is 2^28 + 1 bytes, and a file of that size also reports unavailable.
    EXPECT_EQ(file_build_identity(large.string()), "sha256:unavailable");
    EXPECT_EQ(file_build_identity((dir / "missing").string()), "sha256:unavailable");
    std::filesystem::remove_all(dir);
    // The running client's identity must be the hashed form: "sha256:" is 7 characters and 24 hex
    // digits follow, making 31, while "sha256:unavailable" is only 18.
    EXPECT_EQ(client_build_identity().size(), 31U);
}

TEST(ClientTransport, DirectionsCarryTheirLabels) {
    auto options = base_options();
    options.transport_encryption = net::TransportEncryptionMode::required;
    options.transport_secret = "s3cret";
    const auto context = make_client_transport_security(options);
    // Send and receive get opposite direction labels but share the mode and the secret taken from
    // the options.
    EXPECT_EQ(context.send.context, "brenmarlow.transport.v1:client-to-server");
    EXPECT_EQ(context.receive.context, "brenmarlow.transport.v1:server-to-client");
    EXPECT_EQ(context.send.mode, net::TransportEncryptionMode::required);
    EXPECT_EQ(context.receive.secret, "s3cret");
}

// A relay stand-in on loopback that answers each frame from a script.
class ScriptedRelay {
  public:
    // Port 0 lets the system pick a free port, which endpoint() reads back. The worker thread
    // accepts one connection. For each scripted answer it reads one frame, records its type and
    // sends the answer if there is one; a nullopt entry reads without replying.
    explicit ScriptedRelay(std::vector<std::optional<protocol::Frame>> answers)
        : listener_(net::TcpListener::listen({"127.0.0.1", 0})) {
        thread_ = std::thread([this, answers = std::move(answers)] {
            auto socket = listener_.accept(3000);
            // A failed accept or read still fulfils the promise, so received() returns what was
            // recorded instead of blocking forever.
            if (!socket) {
                answered_.set_value();
                return;
            }
            for (const auto& answer : answers) {
                try {
                    const auto frame = net::receive_frame_until(*socket, 3000, 1 << 20);
                    received_.push_back(frame.type);
                } catch (const std::exception&) {
                    answered_.set_value();
                    return;
                }
                if (answer) net::send_frame(*socket, answer->type, answer->payload, 3000);
            }
            // Fulfilled before the final read, so received() returns as soon as the script is done
            // even while the connection stays open.
            answered_.set_value();
            // Hold the connection until the client lets go, so a slow client never mistakes
            // our close for an answer.
            try {
                (void)net::receive_frame_until(*socket, 10000, 1 << 20);
            } catch (const std::exception&) {
            }
        });
    }
    // Joins the worker, which may still be in its final read until the client closes or that read
    // times out. The tests declare the client socket after the relay, so the socket is destroyed
    // first.
    ~ScriptedRelay() {
        if (thread_.joinable()) thread_.join();
    }
    protocol::Endpoint endpoint() const { return {"127.0.0.1", listener_.port()}; }
    // The frames read once every answer went out; the connection may still be open.
    std::vector<std::uint16_t> received() {
        // Waiting on the promise makes the worker's writes to received_ visible here. A promise
        // gives out its future only once, so this may be called once per relay.
        answered_.get_future().wait();
        return received_;
    }

  private:
    net::TcpListener listener_;
    std::promise<void> answered_;
    // Frame types in arrival order, read only after answered_ is set.
    std::vector<std::uint16_t> received_;
    std::thread thread_;
};

// Wraps text as the payload of a frame whose type is the numeric value of the message type.
protocol::Frame text_frame(MessageType type, std::string_view text) {
    return protocol::Frame{static_cast<std::uint16_t>(type),
                           protocol::Bytes(text.begin(), text.end())};
}

// Host-side authorizer that offers a fixed hello and signs a real proof, appending to calls so a
// test can check which callbacks ran and in what order.
class RecordingAuthorizer : public HostLeaseAuthorizer {
  public:
    RecordingAuthorizer(const server::testing::AgentIdentity& agent, authorization::HostLease lease)
        : agent_(agent), lease_(std::move(lease)) {
        hello_.role = "host";
        hello_.lease = lease_;
        hello_.device_public_key = agent_.device_key.public_key();
        // The agent nonce is drawn once here and copied into the proof, so hello and proof carry
        // the same nonce.
        hello_.agent_nonce = server::random_nonce32();
    }
    lease_protocol::HostHello host_hello() const override { return hello_; }
    // Builds the proof from the lease's fields plus the connection id, generation and nonce from
    // the relay's challenge. It then signs host_proof_digest of that proof with the device key
    // whose public half went into the hello.
    authorization::HostProof answer_host_challenge(
        const lease_protocol::HostChallenge& challenge) override {
        authorization::HostProof proof;
        proof.role = "host";
        proof.device_id = lease_.device_id;
        proof.binding_id = lease_.binding_id;
        proof.host_lease_id = lease_.lease_id;
        proof.relay_instance_id = lease_.relay_instance_id;
        proof.relay_connection_id = challenge.relay_connection_id;
        proof.agent_connection_generation = challenge.agent_connection_generation;
        proof.relay_nonce = challenge.relay_nonce;
        proof.agent_nonce = hello_.agent_nonce;
        proof.signature = agent_.device_key.sign(authorization::host_proof_digest(proof));
        calls.push_back("challenge");
        return proof;
    }
    void accept_lease(const lease_protocol::LeaseAccepted& accepted) override {
        calls.push_back("accepted:" + accepted.role);
    }
    // Throws std::logic_error, so any test path that reaches this or verify_control_proof fails
    // loudly.
    lease_protocol::AgentChallengeEnvelope answer_agent_challenge(
        const lease_protocol::AgentChallengeRequest&) override {
        throw std::logic_error("not used");
    }
    lease_protocol::LeaseAccepted verify_control_proof(
        const authorization::ControlProof&) override {
        throw std::logic_error("not used");
    }
    std::vector<std::string> calls;

  private:
    // Held by reference, so the AgentIdentity must outlive the authorizer; each test declares it
    // first for that reason.
    const server::testing::AgentIdentity& agent_;
    authorization::HostLease lease_;
    lease_protocol::HostHello hello_;
};

// Without an authorizer the client sends exactly one frame, of type 1, and the nullopt script
// sends nothing back.
TEST(RelayRegistration, WithoutLeaseTheRegistrationIsTheFirstFrame) {
    ScriptedRelay relay({std::nullopt});
    const auto options = base_options();
    auto socket = register_with_relay(options, host_codec_capabilities(), relay.endpoint(),
                                      make_client_transport_security(options), nullptr, nullptr);
    EXPECT_EQ(relay.received(), std::vector<std::uint16_t>{1});
}

// Runs against a real relay that requires leases, with the client's device id set to the agent
// whose key the lease was signed for.
TEST(RelayRegistration, LeaseExchangeRunsAgainstARelayThatRequiresLeases) {
    server::testing::LeaseAuthority authority;
    server::testing::AgentIdentity agent;
    server::testing::RunningRelay relay(server::testing::lease_relay_options(authority));
    RecordingAuthorizer authorizer(agent, server::testing::signed_host_lease(authority, agent));
    auto options = base_options();
    options.device_id = agent.device_id;
    auto socket =
        register_with_relay(options, host_codec_capabilities(), {"127.0.0.1", relay.port()},
                            make_client_transport_security(options), nullptr, &authorizer);
    // The challenge is answered before the acceptance arrives, and the acceptance names the host
    // role.
    EXPECT_EQ(authorizer.calls, (std::vector<std::string>{"challenge", "accepted:host"}));
    // The relay took the lease-mode registration: no refusal follows.
    EXPECT_THROW(net::receive_frame_until(socket, 300, 1 << 20), std::runtime_error);
    EXPECT_TRUE(socket.is_open());
    EXPECT_FALSE(relay.log_contains("registration rejected"));
}

// Each case scripts one wrong reply to the client's first lease-mode frame and expects
// std::runtime_error with exactly the given text.
TEST(RelayRegistration, WrongOrRefusedLeaseAnswersFailWithTheirTexts) {
    server::testing::AgentIdentity agent;
    server::testing::LeaseAuthority authority;
    const auto options = base_options();
    struct Case {
        std::optional<protocol::Frame> answer;
        std::string text;
    };
    // The cases are a heartbeat where a challenge is due, an error code turned into a readable
    // message that keeps the code as a diagnostic, and a challenge whose 16385-byte payload is
    // refused as oversized.
    const std::vector<Case> cases = {
        {text_frame(MessageType::heartbeat, ""),
         "Relay did not return HostChallenge before Host registration."},
        {text_frame(MessageType::error, "auth_failed"),
         "Host lease authorization rejected: Authentication failed. Check that the host, viewer, "
         "and "
         "server are using the same token or token file. (diagnostic: auth_failed)"},
        {text_frame(MessageType::host_challenge, std::string(16385, 'x')),
         "Brenmarlow frame exceeds maximum payload size."},
    };
    for (const auto& c : cases) {
        ScriptedRelay relay({c.answer});
        RecordingAuthorizer authorizer(agent, server::testing::signed_host_lease(authority, agent));
        try {
            register_with_relay(options, host_codec_capabilities(), relay.endpoint(),
                                make_client_transport_security(options), nullptr, &authorizer);
            // Reaching this line means nothing was thrown, so the case's expected text is reported
            // as a failure.
            ADD_FAILURE() << c.text;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.text);
        }
        // In lease mode the client's only frame before failing is of type 20, not the type 1 seen
        // without a lease.
        EXPECT_EQ(relay.received(), std::vector<std::uint16_t>{20});
    }
}

TEST(RelayRegistration, ViewerFirstAnswerAndSideChannelRefusal) {
    auto options = base_options();
    options.mode = ClientMode::viewer;
    {
        // A host_offline error as the first answer is terminal: TerminalClientError with exit code
        // 1 and a message that begins with the readable reason.
        ScriptedRelay relay({text_frame(MessageType::error, "host_offline")});
        try {
            std::optional<protocol::Frame> slot;
            register_with_relay(options, host_codec_capabilities(), relay.endpoint(),
                                make_client_transport_security(options), &slot, nullptr);
            ADD_FAILURE();
        } catch (const TerminalClientError& error) {
            EXPECT_EQ(error.exit_code(), 1);
            EXPECT_EQ(std::string(error.what())
                          .rfind("viewer registration rejected: Target host is offline", 0),
                      0U);
        }
    }
    {
        // viewer_not_attached is not fatal: the call returns and passes the frame to the caller
        // through slot.
        ScriptedRelay relay({text_frame(MessageType::error, "viewer_not_attached")});
        std::optional<protocol::Frame> slot;
        register_with_relay(options, host_codec_capabilities(), relay.endpoint(),
                            make_client_transport_security(options), &slot, nullptr);
        ASSERT_TRUE(slot);
        EXPECT_EQ(protocol::as_text(slot->payload), "viewer_not_attached");
    }
    {
        // With no answer at all the call still returns, and slot stays empty.
        ScriptedRelay relay({std::nullopt});
        std::optional<protocol::Frame> slot;
        register_with_relay(options, host_codec_capabilities(), relay.endpoint(),
                            make_client_transport_security(options), &slot, nullptr);
        EXPECT_FALSE(slot);
    }
    {
        // A side channel refused with server_busy throws std::runtime_error whose text starts with
        // the side channel prefix.
        ScriptedRelay relay({text_frame(MessageType::error, "server_busy")});
        try {
            register_side_channel(options, host_codec_capabilities(), relay.endpoint(),
                                  make_client_transport_security(options), "viewer-cursor",
                                  nullptr);
            ADD_FAILURE();
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what())
                          .rfind("side channel registration rejected: Server is at its", 0),
                      0U);
        }
    }
    {
        // A reply that is not an error, here a heartbeat, lets side channel registration return
        // normally.
        ScriptedRelay relay({text_frame(MessageType::heartbeat, "")});
        EXPECT_NO_THROW(register_side_channel(options, host_codec_capabilities(), relay.endpoint(),
                                              make_client_transport_security(options),
                                              "viewer-cursor", nullptr));
    }
}

}  // namespace
}  // namespace brenmarlow::client
