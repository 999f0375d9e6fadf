/*
 * Drives dispatch_host_frame with single frames built in the test and checks how the host handles
 * authorization messages, input and input control, stream control, file frames, agent requests and
 * relay errors. DispatchFixture owns every piece of state a HostReceiveContext refers to and
 * builds a fresh context for each dispatch. Anything the host sends back is read from the server
 * end of a loopback socket pair. The fakes record injected input, released viewers, agent runs and
 * consent questions so each test can check them afterwards.
 */
#include "client/host/host_receive_loop.h"

#include <gtest/gtest.h>

#include <sstream>

#include "protocol/control.h"
#include "protocol/file_transfer.h"
#include "protocol/media.h"
#include "tests/support/loopback_pair.h"

namespace brenmarlow::client {
namespace {

using protocol::MessageType;

// Accepts every event as a keyboard injection and records the identity and event text;
// release_viewer records each identity it is given.
class FakeInput : public RemoteInputSink {
  public:
    InputInjectionResult inject(const std::string& identity, protocol::ByteView event,
                                const CaptureBounds&) override {
        injected.emplace_back(identity, std::string(protocol::as_text(event)));
        return {true, "keyboard", 0};
    }
    InputReleaseResult release_viewer(const std::string& identity) override {
        released.push_back(identity);
        return {2, 2, 0};
    }
    InputReleaseResult release_all() override { return {}; }
    std::vector<std::pair<std::string, std::string>> injected;
    std::vector<std::string> released;
};

// Records the action before throwing, so a run whose failure is set still counts in ran.
class FakeAgent : public AgentActionRunner {
  public:
    void run(const protocol::AgentControl& request) override {
        ran.push_back(request.action);
        if (!failure.empty()) throw std::runtime_error(failure);
    }
    std::vector<std::string> ran;
    std::string failure;
};

// Only host_hello and accept_lease return. A dispatch that reached the other methods would throw
// logic_error, not the runtime_error the tests catch.
class FakeAuthorizer : public HostLeaseAuthorizer {
  public:
    lease_protocol::HostHello host_hello() const override { return {}; }
    authorization::HostProof answer_host_challenge(const lease_protocol::HostChallenge&) override {
        throw std::logic_error("not used");
    }
    void accept_lease(const lease_protocol::LeaseAccepted&) override {}
    lease_protocol::AgentChallengeEnvelope answer_agent_challenge(
        const lease_protocol::AgentChallengeRequest&) override {
        throw std::logic_error("not used");
    }
    lease_protocol::LeaseAccepted verify_control_proof(
        const authorization::ControlProof&) override {
        throw std::logic_error("not used");
    }
};

// submit always accepts and records the viewer session id, and cancel records "viewer/session", so
// a test can see a question being asked and then withdrawn.
class FakeConsent : public InputConsentSink {
  public:
    bool submit(const InputConsentRequest& request) override {
        submitted.push_back(request.viewer_session_id);
        return true;
    }
    void cancel(const std::string& viewer, const std::string& session) override {
        cancelled.push_back(viewer + "/" + session);
    }
    void stop() override {}
    void join() override {}
    std::vector<std::string> submitted;
    std::vector<std::string> cancelled;
};

class DispatchFixture : public ::testing::Test {
  protected:
    // The client end of the pair becomes the host's socket, and answer() reads from the server
    // end. Each test starts with the grant policy and JPEG selected.
    DispatchFixture() : pair_(test_support::connect_pair()), log_(out_, err_) {
        connection_.socket = std::make_shared<net::TcpSocket>(std::move(pair_.client));
        options_.device_id = "host-1";
        options_.input_request_policy = InputRequestPolicy::grant;
        stream_.selected_codec = protocol::VideoCodec::jpeg;
    }
    // Built anew for each dispatch, so reassigning authorizer_, consent_ or options_ between
    // dispatches changes what the next one sees.
    HostReceiveContext context() {
        return HostReceiveContext{stop_,
                                  log_,
                                  connection_,
                                  authorizer_,
                                  options_,
                                  bounds_,
                                  grants_,
                                  counters_,
                                  &input_,
                                  nullptr,
                                  clipboard_mutex_,
                                  consent_,
                                  7,
                                  stream_,
                                  latch_,
                                  nullptr,
                                  &agent_,
                                  default_relay_error_texts(),
                                  terminal_refusal_};
    }
    // The frame's type is the MessageType's numeric value and its payload is the text's bytes.
    void dispatch(MessageType type, std::string_view text) {
        auto ctx = context();
        dispatch_host_frame(ctx, protocol::Frame{static_cast<std::uint16_t>(type),
                                                 protocol::Bytes(text.begin(), text.end())});
    }
    // The next frame the host sent to the relay, if any arrived.
    std::optional<protocol::Frame> answer(std::int64_t timeout_ms = 300) {
        // Any exception from the read becomes no answer, which lets a test assert that the host
        // stayed silent. Frames of up to 1 << 20 bytes are accepted.
        try {
            return net::receive_frame_until(pair_.server, timeout_ms, 1 << 20);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // The search restarts one past each match, so overlapping matches count too: "aa" appears
    // twice in "aaa".
    std::size_t count(const std::string& text, const std::string& needle) {
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    }

    test_support::ConnectedPair pair_;
    std::ostringstream out_;
    std::ostringstream err_;
    StreamLog log_;
    SessionStopState stop_;
    HostConnection connection_;
    FakeAuthorizer lease_authorizer_;
    // Null by default, which the host treats as a legacy session. A test points it at
    // lease_authorizer_ to switch to a lease session.
    HostLeaseAuthorizer* authorizer_ = nullptr;
    ClientOptions options_;
    SharedCaptureBounds bounds_;
    HostInputGrantTable grants_;
    HostInputCounters counters_;
    FakeInput input_;
    FakeAgent agent_;
    // With no consent sink, a request under the prompt policy is discarded and logged.
    InputConsentSink* consent_ = nullptr;
    std::mutex clipboard_mutex_;
    HostStreamState stream_;
    H264KeyframeRequestLatch latch_;
    // Filled by a terminal relay refusal so the caller can read it after the session.
    std::string terminal_refusal_;
};

TEST_F(DispatchFixture, AuthorizationFramesDependOnTheSessionKind) {
    // In a legacy session agent challenge requests and control proofs are refused, while
    // lease_accepted and host_challenge pass without error.
    try {
        dispatch(MessageType::agent_challenge_request, "{}");
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Relay sent AgentChallengeRequest to a legacy Host session.");
    }
    EXPECT_THROW(dispatch(MessageType::control_proof, "{}"), std::runtime_error);
    EXPECT_NO_THROW(dispatch(MessageType::lease_accepted, "{}"));
    EXPECT_NO_THROW(dispatch(MessageType::host_challenge, "{}"));
    // Once a lease authorizer is set, each of these types arriving here is out of order and throws
    // the same message.
    authorizer_ = &lease_authorizer_;
    for (const auto type :
         {MessageType::host_hello, MessageType::host_challenge, MessageType::host_proof,
          MessageType::control_lease, MessageType::agent_challenge, MessageType::lease_accepted}) {
        try {
            dispatch(type, "{}");
            ADD_FAILURE() << static_cast<int>(type);
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(),
                         "Relay sent an authorization message out of order to the Host.");
        }
    }
}

TEST_F(DispatchFixture, InputNeedsAGrantAndItsLogLinesArePaced) {
    const auto event = protocol::encode_relayed_input("viewer-1", "s1", protocol::as_bytes("key"));
    // None of the 100 events has a grant, so each one counts as unauthorized, but the log line is
    // paced to the 1st and the 100th.
    for (int i = 0; i < 100; ++i) dispatch(MessageType::input, protocol::as_text(event));
    EXPECT_EQ(counters_.unauthorized, 100U);
    EXPECT_EQ(count(out_.str(), "skipped unauthorized input"), 2U);  // the 1st and the 100th
    EXPECT_TRUE(input_.injected.empty());

    // Once viewer-1's session s1 is granted, the same event is injected. Its identity is the
    // viewer name prefixed by its length, 8, followed by the session.
    dispatch(MessageType::input_control,
             "action=grant\nhost=host-1\nviewer=viewer-1\nviewer_session_id=s1\n");
    dispatch(MessageType::input, protocol::as_text(event));
    EXPECT_EQ(counters_.applied, 1U);
    ASSERT_EQ(input_.injected.size(), 1U);
    EXPECT_EQ(input_.injected[0].first, "8:viewer-1s1");

    // With remote input disabled, even a granted event counts as unauthorized.
    options_.remote_input_enabled = false;
    dispatch(MessageType::input, protocol::as_text(event));
    EXPECT_EQ(counters_.unauthorized, 101U);
    options_.remote_input_enabled = true;
    // A payload that does not decode as relayed input counts as invalid instead.
    dispatch(MessageType::input, "not an input payload");
    EXPECT_EQ(counters_.invalid, 1U);
}

TEST_F(DispatchFixture, RevokeWithoutSessionReleasesEverySessionOfTheViewer) {
    grants_.grant("viewer-1", "s1");
    grants_.grant("viewer-1", "s2");
    grants_.grant("viewer-2", "s1");
    // A revoke that names no session releases every session of viewer-1 and drops their grants,
    // while viewer-2's grant stays.
    dispatch(MessageType::input_control, "action=revoke\nhost=host-1\nviewer=viewer-1\n");
    EXPECT_EQ(input_.released, (std::vector<std::string>{"8:viewer-1s1", "8:viewer-1s2"}));
    EXPECT_FALSE(grants_.is_granted("viewer-1", "s1"));
    EXPECT_TRUE(grants_.is_granted("viewer-2", "s1"));
    // The prefix is the byte length of the viewer name, here 10 for "viewer-001".
    EXPECT_EQ(make_viewer_identity("viewer-001", "s1"), "10:viewer-001s1");
}

TEST_F(DispatchFixture, InputRequestsFollowThePolicy) {
    const std::string request =
        "action=request\nhost=host-1\nviewer=viewer-1\nrequest_id=r7\nviewer_session_id=s1\n";
    // Under the grant and deny policies the host answers at once with an input_control that
    // carries the action and echoes host, viewer, request id and session.
    for (const auto& [policy, action] : {std::pair{InputRequestPolicy::grant, "grant"},
                                         std::pair{InputRequestPolicy::deny, "deny"}}) {
        options_.input_request_policy = policy;
        dispatch(MessageType::input_control, request);
        const auto sent = answer();
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->message_type(), MessageType::input_control);
        const auto control = protocol::decode_input_control(sent->payload);
        EXPECT_EQ(control, (protocol::InputControl{action, "host-1", "viewer-1", "r7", "s1"}));
    }
    // Prompt with no consent sink: nothing is sent, and the request is logged as discarded.
    options_.input_request_policy = InputRequestPolicy::prompt;
    dispatch(MessageType::input_control, request);
    EXPECT_FALSE(answer(100));
    EXPECT_NE(out_.str().find("input consent request discarded viewer=viewer-1 request_id=r7"),
              std::string::npos);
}

TEST_F(DispatchFixture, StreamControlAppliesPolicyCodecAndKeyFrames) {
    dispatch(MessageType::stream_control, "action=video_keyframe_request\nhost=host-1\nviewer=v\n");
    EXPECT_FALSE(latch_.is_pending());  // JPEG has no key frames to ask for

    // Sets fps, quality and bitrate to 30, 55 and 2000 from a policy that names no codec.
    dispatch(MessageType::stream_control,
             protocol::encode_stream_policy("video_policy", "host-1", "v", 30, 55, 2000, ""));
    EXPECT_EQ(stream_.capture_fps.load(), 30);
    EXPECT_EQ(stream_.jpeg_quality.load(), 55);
    EXPECT_EQ(stream_.bitrate_kbps.load(), 2000);
    EXPECT_FALSE(stream_.policy_owner_set);  // no codec: the owner is left alone

    // Selecting H.264 switches the codec and arms the key frame latch.
    dispatch(MessageType::stream_control,
             protocol::encode_stream_control("video_codec_selected", "host-1", "v",
                                             protocol::VideoCodec::h264, 0, 0, 0, ""));
    EXPECT_EQ(stream_.selected(), protocol::VideoCodec::h264);
    EXPECT_TRUE(latch_.is_pending());

    // A policy that names a codec both selects it and makes its viewer, v2, the policy owner.
    dispatch(MessageType::stream_control,
             protocol::encode_stream_control("video_policy", "host-1", "v2",
                                             protocol::VideoCodec::hevc, 0, 0, 0, ""));
    EXPECT_EQ(stream_.selected(), protocol::VideoCodec::hevc);
    EXPECT_TRUE(stream_.policy_owner_set);
    EXPECT_EQ(stream_.policy_owner, "v2");
    // Another viewer's selection does not override the policy owner's codec.
    dispatch(MessageType::stream_control,
             protocol::encode_stream_control("video_codec_selected", "host-1", "v3",
                                             protocol::VideoCodec::jpeg, 0, 0, 0, ""));
    EXPECT_EQ(stream_.selected(), protocol::VideoCodec::hevc);
    // Addressed to another host: only logged.
    dispatch(MessageType::stream_control,
             protocol::encode_stream_policy("video_policy", "host-2", "v", 5, 0, 0, ""));
    // The frame rate stays at 30, not 5.
    EXPECT_EQ(stream_.capture_fps.load(), 30);
}

TEST_F(DispatchFixture, FileFramesWithoutReceiveDirectoryAreRefusedWithTheirId) {
    file_transfer::FileStart start;
    start.id = "f-42";
    start.name = "report.txt";
    start.size = 3;
    start.chunk_size = 3;
    // The fixture configures no receive directory, so the start is refused with a file_ack that
    // carries its id, a reason and the frame kind in message.
    dispatch(MessageType::file_start, protocol::as_text(file_transfer::encode_file_start(start)));
    auto sent = answer();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->message_type(), MessageType::file_ack);
    auto status = file_transfer::decode_file_status(sent->payload);
    EXPECT_EQ(status.id, "f-42");
    EXPECT_EQ(status.status, "rejected");
    EXPECT_EQ(status.reason, "receive_dir_not_configured");
    EXPECT_EQ(status.message, "file-start");
    // A chunk that cannot be decoded has no id to echo, so the refusal names it "unknown".
    dispatch(MessageType::file_chunk, "garbage");
    sent = answer();
    ASSERT_TRUE(sent);
    status = file_transfer::decode_file_status(sent->payload);
    EXPECT_EQ(status.id, "unknown");
    EXPECT_EQ(status.message, "file-chunk");
}

TEST_F(DispatchFixture, AgentRequestsAreCheckedBeforeTheyRun) {
    auto request = [](const std::string& host) {
        return protocol::encode_agent_control("lock", host, "viewer-1", "r1", "s1", "");
    };
    // A request naming another host is malformed: it goes to the error log and is never answered.
    dispatch(MessageType::agent_control, request("host-2"));
    EXPECT_FALSE(answer(100));  // malformed: no answer
    EXPECT_NE(err_.str().find("rejected malformed Agent control request action=lock host=host-2"),
              std::string::npos);

    // Well formed but without a grant for viewer-1 s1: "failed" is sent back and the agent never
    // runs.
    dispatch(MessageType::agent_control, request("host-1"));
    auto sent = answer();
    ASSERT_TRUE(sent);
    auto result = protocol::decode_agent_control(sent->payload);
    EXPECT_EQ(result.action, "failed");
    EXPECT_EQ(result.detail,
              "The requesting Viewer session is no longer authorized for remote control.");
    EXPECT_TRUE(agent_.ran.empty());

    // Once the session is granted, the agent runs and "accepted" is sent back.
    grants_.grant("viewer-1", "s1");
    dispatch(MessageType::agent_control, request("host-1"));
    sent = answer();
    ASSERT_TRUE(sent);
    EXPECT_EQ(protocol::decode_agent_control(sent->payload).action, "accepted");
    // The newline in the failure text is replaced by a space before it reaches the viewer.
    agent_.failure = "line one\nline two";
    dispatch(MessageType::agent_control, request("host-1"));
    sent = answer();
    ASSERT_TRUE(sent);
    result = protocol::decode_agent_control(sent->payload);
    EXPECT_EQ(result.action, "failed");
    EXPECT_EQ(result.detail, "line one line two");
    // A long error reaches the viewer cut to 2048 bytes, never inside a character.
    agent_.failure.clear();
    for (int i = 0; i < 1000; ++i) agent_.failure += "\xE2\x82\xAC";  // 3000 bytes of euro signs
    dispatch(MessageType::agent_control, request("host-1"));
    sent = answer();
    ASSERT_TRUE(sent);
    result = protocol::decode_agent_control(sent->payload);
    EXPECT_EQ(result.action, "failed");
    // Each euro sign is 3 bytes, and 2048 would split the 683rd sign, so the cut falls back to 682
    // signs, 2046 bytes.
    EXPECT_EQ(result.detail.size(), 2046U);
    EXPECT_EQ(result.detail, agent_.failure.substr(0, 2046));
    // Every request that passed the grant check ran, the failing ones included: three in all.
    EXPECT_EQ(agent_.ran.size(), 3U);
}

TEST_F(DispatchFixture, TerminalRelayRefusalStopsTheSessionAndIsKeptForTheCaller) {
    // This error code does not end the session.
    dispatch(MessageType::error, "video_stream_disconnected");
    EXPECT_TRUE(stop_.running.load());
    // Someone else stopped the session first: the refusal still ends the client.
    request_session_stop(stop_, log_, "heartbeat failed: gone");
    // auth_failed is terminal. Its refusal text is stored even though the stop reason stays the
    // one given first.
    dispatch(MessageType::error, "auth_failed");
    EXPECT_EQ(terminal_refusal_.rfind("host registration rejected: Authentication failed.", 0), 0U);
    EXPECT_EQ(read_session_stop_reason(stop_), "heartbeat failed: gone");
    // Control characters in the code are written as \x and two hex digits in the diagnostic line,
    // so a newline becomes \x0a.
    dispatch(MessageType::error, "bad\ncode\x1b");
    EXPECT_NE(err_.str().find("(diagnostic: bad\\x0acode\\x1b)"), std::string::npos);
}

// Control the host already gave (its grant list, or an earlier answer) is never put to the user
// again: a "no" would take it back.
TEST_F(DispatchFixture, ARequestUnderAGrantIsAnsweredWithoutAsking) {
    FakeConsent consent;
    consent_ = &consent;
    const auto request = [](const std::string& session) {
        return "action=request\nhost=host-1\nviewer=viewer-1\nrequest_id=r7\nviewer_session_id=" +
               session + "\n";
    };
    // Under prompt and deny alike, a request for an already granted session is answered with grant
    // at once, and no consent question is submitted.
    for (const auto policy : {InputRequestPolicy::prompt, InputRequestPolicy::deny}) {
        options_.input_request_policy = policy;
        grants_.grant("viewer-1", "s1");
        dispatch(MessageType::input_control, request("s1"));
        const auto sent = answer();
        ASSERT_TRUE(sent);
        EXPECT_EQ(protocol::decode_input_control(sent->payload),
                  (protocol::InputControl{"grant", "host-1", "viewer-1", "r7", "s1"}));
        EXPECT_TRUE(consent.submitted.empty());
    }

    // Asked before the grant came: the open question is withdrawn when it comes.
    options_.input_request_policy = InputRequestPolicy::prompt;
    // Session s2 has no grant yet, so under prompt the question goes to the consent sink and
    // nothing is answered.
    dispatch(MessageType::input_control, request("s2"));
    EXPECT_EQ(consent.submitted, std::vector<std::string>{"s2"});
    EXPECT_FALSE(answer(100));
    // The grant for s2 withdraws the open question, keyed "viewer/session", and records the grant.
    dispatch(MessageType::input_control,
             "action=grant\nhost=host-1\nviewer=viewer-1\nviewer_session_id=s2\n");
    EXPECT_EQ(consent.cancelled, std::vector<std::string>{"viewer-1/s2"});
    EXPECT_TRUE(grants_.is_granted("viewer-1", "s2"));
}

}  // namespace
}  // namespace brenmarlow::client
