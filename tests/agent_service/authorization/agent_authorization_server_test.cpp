// The channel server on a real socketpair, with the protocol's Client as the agent's end.

#include "agent_service/authorization/agent_authorization_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/agent_service/authorization/coordinator_world.h"

namespace brenmarlow::agent_service::testing {
namespace {

namespace ipc = agent_authorization_ipc;

// How a request ended, as the agent's client reports it.
template <typename F>
std::string outcome_of(F&& call) {
    // HostLeaseUnavailable is caught first, so it is reported apart from the general cases. Any
    // exception of another type escapes and fails the test.
    try {
        call();
        return "answered";
    } catch (const ipc::HostLeaseUnavailable&) {
        return "no lease";
    } catch (const std::invalid_argument&) {
        return "rejected";
    } catch (const std::runtime_error& error) {
        return std::string("failed: ") + error.what();
    }
}

// Keeps the agent's end as a raw descriptor until a Client takes it, so a test can either send raw
// datagrams or make proper requests.
class AuthorizationServer : public CoordinatorWorld {
  protected:
    ~AuthorizationServer() override {
        // Closes the agent's end only if no Client has taken it.
        if (agent_end_ >= 0) ::close(agent_end_);
    }

    // A server on a fresh channel; the agent's end stays with the test.
    void serve(AgentAuthorizationHandlers handlers) {
        AgentAuthorizationPipePair pair = create_authorization_pipe();
        server_ =
            std::make_unique<AgentAuthorizationServer>(std::move(pair.server), std::move(handlers));
        // dup gives the test its own descriptor, separate from the one held by pair. Any previous
        // agent_end_ is not closed here, so callers close it or hand it off first.
        agent_end_ = ::dup(pair.child.get());
    }
    // The agent's client on the channel; it owns the descriptor from then on.
    ipc::Client& client() {
        if (!client_) {
            // The Client is created only once. After a new serve() the old Client still holds the
            // previous channel, which is why tests reset client_.
            client_ = std::make_unique<ipc::Client>(agent_end_, ::getpid());
            // The value -1 marks that the Client now owns the descriptor, so the destructor leaves
            // it alone.
            agent_end_ = -1;
        }
        return *client_;
    }
    void send_raw(const protocol::Bytes& datagram) const {
        // MSG_NOSIGNAL turns a closed peer into a send error instead of SIGPIPE, and the whole
        // datagram must go out in one send.
        ASSERT_EQ(::send(agent_end_, datagram.data(), datagram.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(datagram.size()));
    }
    // End-of-file on the agent's end within 10 s, with no answer before it.
    bool closed_unanswered() const {
        pollfd ready{agent_end_, POLLIN, 0};
        char byte = 0;
        // A recv that returns 0 is end-of-file. An answer would arrive first and make recv return
        // more than 0, which gives false.
        return ::poll(&ready, 1, 10000) == 1 && ::recv(agent_end_, &byte, 1, MSG_DONTWAIT) == 0 &&
               !server_->serving();
    }
    static AgentAuthorizationHandlers throwing(std::function<void()> raise) {
        // Each handler calls raise and then returns an empty result. With a raise that does
        // nothing, they give no lease and all-zero signatures.
        return {[raise]() -> std::optional<ipc::HostAuthorization> {
                    raise();
                    return std::nullopt;
                },
                [raise](const authorization::HostProof&) -> authorization::P256Signature {
                    raise();
                    return {};
                },
                [raise](const lease_protocol::AgentChallengeRequest&,
                        const authorization::AgentChallenge&) -> authorization::P256Signature {
                    raise();
                    return {};
                }};
    }
    std::unique_ptr<AgentAuthorizationServer> server_;
    int agent_end_ = -1;
    std::unique_ptr<ipc::Client> client_;
};

TEST_F(AuthorizationServer, AnswersTheThreeOperationsThroughTheCoordinator) {
    // The lease's server time is the real wall clock, because the proofs and challenges below are
    // built on real time.
    answer_lease(600, static_cast<std::int64_t>(test_support::unix_now_seconds()));
    start_paired();
    ASSERT_TRUE(reaches(AgentAuthorizationState::leased));
    serve(coordinator_handlers(*coordinator_));

    const ipc::HostAuthorization held =
        ipc::decode_host_authorization(client().request(ipc::Operation::host_authorization, {}));
    EXPECT_EQ(held.lease.lease_id, coordinator_->current_host_lease(0)->lease.lease_id);
    EXPECT_EQ(held.device_public_key, identity_.public_key());

    const authorization::HostProof good = proof_for(held.lease);
    const auto proof_signature = ipc::decode_signature_response(client().request(
        ipc::Operation::sign_host_proof, ipc::encode_host_proof_signing_request(good)));
    EXPECT_TRUE(authorization::verify_p256_signature(
        identity_.public_key(), authorization::host_proof_digest(good), proof_signature));

    const auto [request, challenge] =
        control_exchange(held.lease, test_support::unix_now_seconds());
    const auto challenge_signature = ipc::decode_signature_response(
        client().request(ipc::Operation::sign_agent_challenge,
                         ipc::encode_agent_challenge_signing_request(request, challenge)));
    EXPECT_TRUE(authorization::verify_p256_signature(
        identity_.public_key(), authorization::agent_challenge_digest(challenge),
        challenge_signature));

    // A proof the lease does not cover is refused, and serving goes on.
    authorization::HostProof stranger = good;
    stranger.host_lease_id = protocol::random_uuid_v4();
    EXPECT_EQ(outcome_of([&] {
                  client().request(ipc::Operation::sign_host_proof,
                                   ipc::encode_host_proof_signing_request(stranger));
              }),
              "rejected");
    // A refused request does not close the channel: the next request is still answered.
    EXPECT_EQ(outcome_of([&] { client().request(ipc::Operation::host_authorization, {}); }),
              "answered");
}

TEST_F(AuthorizationServer, RefusalsAreAnsweredWithTheirStatusAndServingGoesOn) {
    make_coordinator();  // never started: no lease
    serve(coordinator_handlers(*coordinator_));
    authorization::HostLease lease = host_lease(600);
    // The writer refuses a viewer proof, so its role text is put in by hand.
    const protocol::Bytes viewer_payload = [&] {
        // The encoded request holds the role at byte 4, as a two-byte little-endian length
        // followed by the text. The bytes 4, 0 and "host" make six bytes, and they are replaced by
        // 6, 0 and "viewer", which make eight.
        protocol::Bytes bytes = ipc::encode_host_proof_signing_request(proof_for(lease));
        const protocol::Bytes role = {6, 0, 'v', 'i', 'e', 'w', 'e', 'r'};
        bytes.erase(bytes.begin() + 4, bytes.begin() + 10);  // length 4, "host"
        bytes.insert(bytes.begin() + 4, role.begin(), role.end());
        return bytes;
    }();
    struct Case {
        const char* name;
        ipc::Operation operation;
        protocol::Bytes payload;
        std::string outcome;
    };
    // A missing lease gives "no lease", while malformed payloads, an unknown operation and a
    // viewer role give "rejected".
    const std::vector<Case> cases = {
        {"operation 1 without a lease", ipc::Operation::host_authorization, {}, "no lease"},
        {"operation 1 with a byte", ipc::Operation::host_authorization, {0}, "rejected"},
        {"operation 7", static_cast<ipc::Operation>(7), {}, "rejected"},
        {"a proof without a lease", ipc::Operation::sign_host_proof,
         ipc::encode_host_proof_signing_request(proof_for(lease)), "no lease"},
        {"a viewer proof", ipc::Operation::sign_host_proof, viewer_payload, "rejected"},
        {"a truncated proof", ipc::Operation::sign_host_proof, {1, 0, 0}, "rejected"},
        {"an empty challenge request", ipc::Operation::sign_agent_challenge, {}, "rejected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome_of([&] { client().request(c.operation, c.payload); }), c.outcome);
    }
    // The server is still serving after every refusal.
    EXPECT_TRUE(server_->serving());
}

TEST_F(AuthorizationServer, ExceptionsMapToStatusesByType) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        std::string outcome;
    };
    // Runtime errors, system errors and thrown non-exceptions all collapse into one generic
    // failure text, so the handler's own message never reaches the agent.
    const std::string failed = "failed: Agent authorization IPC operation failed.";
    const std::vector<Case> cases = {
        {"invalid_argument", [] { throw std::invalid_argument("bad"); }, "rejected"},
        // A logic_error that is not an invalid_argument counts as "no lease".
        {"length_error", [] { throw std::length_error("long"); }, "no lease"},
        {"logic_error", [] { throw std::logic_error("no lease"); }, "no lease"},
        {"runtime_error", [] { throw std::runtime_error("key store"); }, failed},
        {"system_error", [] { throw std::system_error(EIO, std::generic_category()); }, failed},
        {"not an exception", [] { throw 42; }, failed},
    };
    const authorization::HostLease lease = host_lease(600);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case serves a fresh channel, so the old Client, still bound to the previous
        // channel, is dropped first.
        client_.reset();
        // Both operations must map the same exception to the same outcome.
        serve(throwing(c.raise));
        EXPECT_EQ(outcome_of([&] { client().request(ipc::Operation::host_authorization, {}); }),
                  c.outcome);
        EXPECT_EQ(outcome_of([&] {
                      client().request(ipc::Operation::sign_host_proof,
                                       ipc::encode_host_proof_signing_request(proof_for(lease)));
                  }),
                  c.outcome);
    }
}

TEST_F(AuthorizationServer, ANonCanonicalSignatureIsNotPassedOn) {
    const authorization::HostLease lease = host_lease(600);
    AgentAuthorizationHandlers handlers = throwing([] {});
    handlers.sign_host_proof = [](const authorization::HostProof&) {
        authorization::P256Signature high{};
        high.fill(0xFF);  // r and s above the group order
        return high;
    };
    serve(std::move(handlers));
    // The server checks the handler's signature and refuses it instead of sending it on.
    EXPECT_EQ(outcome_of([&] {
                  client().request(ipc::Operation::sign_host_proof,
                                   ipc::encode_host_proof_signing_request(proof_for(lease)));
              }),
              "rejected");
}

TEST_F(AuthorizationServer, DamagedMessagesEndServingUnanswered) {
    const protocol::Bytes good = ipc::encode_ipc_message(ipc::Operation::host_authorization, 1, {});
    protocol::Bytes bad_magic = good;
    // Each datagram is damaged in one place: the first byte of the magic, the request id at bytes
    // 8 to 15, the total size, a header cut to 4 bytes, or byte 16, which declares a payload
    // length of 1 while no payload follows.
    bad_magic[0] = 'X';
    protocol::Bytes request_id_zero = good;
    std::fill(request_id_zero.begin() + 8, request_id_zero.begin() + 16, 0);
    protocol::Bytes oversize = ipc::encode_ipc_message(ipc::Operation::host_authorization, 1, {});
    oversize.resize(5000);
    protocol::Bytes wrong_length = good;
    wrong_length[16] = 1;
    struct Case {
        const char* name;
        protocol::Bytes datagram;
    };
    for (const Case& c : std::vector<Case>{{"bad magic", bad_magic},
                                           {"request id 0", request_id_zero},
                                           {"5000 bytes", oversize},
                                           {"short header", {'B', 'M', 'A', 'I'}},
                                           {"payload length", wrong_length}}) {
        SCOPED_TRACE(c.name);
        // The previous case's descriptor is closed before a new channel replaces it.
        if (agent_end_ >= 0) ::close(agent_end_);
        serve(throwing([] {}));
        send_raw(c.datagram);
        // The server ends the channel without replying and stops serving.
        EXPECT_TRUE(closed_unanswered());
        // Calling stop after serving has already ended is still allowed.
        server_->stop();
    }
}

TEST_F(AuthorizationServer, StopEndsABlockedReadAndASecondStopDoesNothing) {
    serve(throwing([] {}));
    EXPECT_TRUE(server_->serving());
    const auto began = std::chrono::steady_clock::now();
    // Stop must wake the server's blocked read, and 5 s bounds how long that may take.
    server_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_FALSE(server_->serving());
    server_->stop();
    // With the server gone, the client sees the channel as closed.
    EXPECT_EQ(outcome_of([&] { client().request(ipc::Operation::host_authorization, {}); }),
              "failed: Agent authorization IPC channel closed.");
}

TEST_F(AuthorizationServer, OnlyASeqpacketChannelWithEveryHandlerIsServed) {
    const std::string refusal_text = "Agent authorization IPC server is not fully configured.";
    int stream[2];
    // A stream socketpair has the right family but the wrong type. Its second end is closed at
    // once, since it is not needed.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream), 0);
    ::close(stream[1]);
    EXPECT_EQ(error_of<std::invalid_argument>([&] {
                  AgentAuthorizationServer(platform::UniqueFd(stream[0]), throwing([] {}));
              }),
              refusal_text);
    // An empty descriptor is refused in the same way.
    EXPECT_EQ(error_of<std::invalid_argument>(
                  [&] { AgentAuthorizationServer(platform::UniqueFd(), throwing([] {})); }),
              refusal_text);
    AgentAuthorizationHandlers partial = throwing([] {});
    // A single missing handler is enough to refuse the server.
    partial.sign_agent_challenge = nullptr;
    EXPECT_EQ(error_of<std::invalid_argument>([&] {
                  AgentAuthorizationServer(create_authorization_pipe().server, std::move(partial));
              }),
              refusal_text);
}

}  // namespace
}  // namespace brenmarlow::agent_service::testing
