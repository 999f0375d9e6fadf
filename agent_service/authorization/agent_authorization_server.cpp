/*
 * Serves one agent's authorization channel: a dedicated thread reads each request datagram,
 * decodes it, asks the handlers for a lease or a signature, and writes back either the encoded
 * result or an error answer chosen by the exception type. coordinator_handlers binds those
 * handlers to a coordinator's const queries, so the server itself holds no authorization state.
 * stop() and the serving thread share only the atomic flags and the descriptor, which is shut down
 * to wake the reader and closed only after the join.
 */
#include "agent_service/authorization/agent_authorization_server.h"

#include <pthread.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <stdexcept>

#include "agent_service/authorization/agent_authorization_coordinator.h"

namespace brenmarlow::agent_service {
namespace {

namespace ipc = agent_authorization_ipc;

// A negative descriptor or a failing getsockopt counts as "not a seqpacket socket". The domain is
// checked before the type.
bool is_seqpacket_unix_socket(int descriptor) {
    int domain = 0;
    int type = 0;
    socklen_t length = sizeof(domain);
    if (descriptor < 0 || ::getsockopt(descriptor, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 ||
        domain != AF_UNIX) {
        return false;
    }
    length = sizeof(type);
    return ::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) == 0 &&
           type == SOCK_SEQPACKET;
}

// A non-canonical signature throws std::invalid_argument, which dispatch answers as "rejected"
// instead of sending it.
protocol::Bytes canonical_signature(const authorization::P256Signature& signature) {
    if (!authorization::is_canonical_signature(signature)) {
        throw std::invalid_argument("Agent authorization signature is not canonical.");
    }
    return {signature.begin(), signature.end()};
}

}  // namespace

AgentAuthorizationPipePair create_authorization_pipe() {
    int ends[2] = {-1, -1};
    // Both ends get SOCK_CLOEXEC, so neither leaks into an exec unless the starter places it
    // deliberately.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        throw std::runtime_error("Could not create the Agent authorization IPC channel.");
    }
    return {platform::UniqueFd(ends[0]), platform::UniqueFd(ends[1])};
}

AgentAuthorizationHandlers coordinator_handlers(const AgentAuthorizationCoordinator& coordinator) {
    // The lambdas capture a raw pointer, so they copy freely; a minimum of 0 ms asks for any lease
    // the coordinator still treats as usable.
    const AgentAuthorizationCoordinator* const target = &coordinator;
    return {
        [target] { return target->current_host_lease(0); },
        [target](const authorization::HostProof& proof) { return target->sign_host_proof(proof); },
        [target](const lease_protocol::AgentChallengeRequest& request,
                 const authorization::AgentChallenge& challenge) {
            return target->authorize_control(request, challenge);
        },
    };
}

AgentAuthorizationServer::AgentAuthorizationServer(platform::UniqueFd server_end,
                                                   AgentAuthorizationHandlers handlers)
    : channel_(std::move(server_end)), handlers_(std::move(handlers)) {
    if (!is_seqpacket_unix_socket(channel_.get()) || !handlers_.current_authorization ||
        !handlers_.sign_host_proof || !handlers_.sign_agent_challenge) {
        throw std::invalid_argument("Agent authorization IPC server is not fully configured.");
    }
    // The thread starts only after validation passed, so a throwing constructor never leaves a
    // thread running, and the UniqueFd member closes the descriptor.
    thread_ = std::thread([this] { serve(); });
}

AgentAuthorizationServer::~AgentAuthorizationServer() {
    try {
        stop();
    } catch (...) {
        // Only a call from the serving thread throws, and it never destroys its server.
    }
}

void AgentAuthorizationServer::stop() {
    // The own-thread check applies only while the thread is joinable; after a join, any thread may
    // call.
    if (thread_.joinable() && std::this_thread::get_id() == thread_.get_id()) {
        throw std::logic_error("Agent authorization IPC server cannot stop from its own thread.");
    }
    // exchange lets exactly one caller shut down, join and close; every later or concurrent call
    // returns here.
    if (stopping_.exchange(true)) return;
    // Wakes a blocked recv with end-of-file; closing here could hand the number to another
    // descriptor while the reader still uses it.
    ::shutdown(channel_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    // Closing after the join means the reader can no longer be using this descriptor number.
    channel_.reset();
}

void AgentAuthorizationServer::serve() {
    ::pthread_setname_np(::pthread_self(), "agent-ipc");
    std::array<std::uint8_t, ipc::max_message_bytes> buffer{};
    while (!stopping_.load()) {
        // MSG_TRUNC reports a datagram's full size, so an oversize one is seen, not cut.
        const ssize_t received = ::recv(channel_.get(), buffer.data(), buffer.size(), MSG_TRUNC);
        if (received < 0 && errno == EINTR) continue;
        // 0 is end-of-file (peer closed or our shutdown); a negative value other than EINTR is an
        // error; a length above the buffer means the datagram was truncated. All of these end
        // serving unanswered.
        if (received <= 0 || static_cast<std::size_t>(received) > buffer.size()) break;
        ipc::Message message;
        try {
            message = ipc::decode_ipc_message(
                protocol::ByteView(buffer.data(), static_cast<std::size_t>(received)));
        } catch (const std::exception&) {
            break;
        }
        if (!dispatch(message)) break;
    }
    // serving_ turns false before the shutdown, so a caller that sees the channel closed also sees
    // serving() false.
    serving_.store(false);
    // The agent would otherwise wait for an answer that never comes.
    ::shutdown(channel_.get(), SHUT_RDWR);
}

bool AgentAuthorizationServer::dispatch(const ipc::Message& message) {
    protocol::Bytes answer;
    try {
        answer =
            ipc::encode_ipc_message(message.operation, message.request_id, answer_payload(message));
    } catch (const std::invalid_argument&) {
        // std::invalid_argument must be caught before std::logic_error, its base, or rejected
        // requests would be reported as "no host lease".
        return answer_error(message.request_id, ipc::ResponseStatus::rejected);
    } catch (const std::logic_error&) {
        return answer_error(message.request_id, ipc::ResponseStatus::host_lease_unavailable);
    } catch (...) {
        return answer_error(message.request_id, ipc::ResponseStatus::failed);
    }
    // If the result cannot be written, an error answer is tried; only when that also fails does
    // serving end.
    return write_message(answer) || answer_error(message.request_id, ipc::ResponseStatus::failed);
}

protocol::Bytes AgentAuthorizationServer::answer_payload(const ipc::Message& message) {
    switch (message.operation) {
        case ipc::Operation::host_authorization: {
            // This operation carries no payload; any bytes make it "rejected".
            if (!message.payload.empty()) {
                throw std::invalid_argument("Current authorization request is not empty.");
            }
            const auto authorization = handlers_.current_authorization();
            if (!authorization) throw ipc::HostLeaseUnavailable();
            return ipc::encode_host_authorization(*authorization);
        }
        case ipc::Operation::sign_host_proof:
            return canonical_signature(
                handlers_.sign_host_proof(ipc::decode_host_proof_signing_request(message.payload)));
        case ipc::Operation::sign_agent_challenge: {
            const ipc::AgentChallengeSigningRequest request =
                ipc::decode_agent_challenge_signing_request(message.payload);
            return canonical_signature(
                handlers_.sign_agent_challenge(request.request, request.challenge));
        }
        // An unknown operation is answered as "rejected" and does not end serving.
        default:
            throw std::invalid_argument("Agent authorization IPC operation is unknown.");
    }
}

bool AgentAuthorizationServer::answer_error(std::uint64_t request_id, ipc::ResponseStatus status) {
    return write_message(ipc::encode_error_response(request_id, status));
}

bool AgentAuthorizationServer::write_message(const protocol::Bytes& message) {
    ssize_t written = -1;
    do {
        written = ::send(channel_.get(), message.data(), message.size(), MSG_NOSIGNAL);
    } while (written < 0 && errno == EINTR);
    // A short write counts as failure, like an error.
    return written >= 0 && static_cast<std::size_t>(written) == message.size();
}

}  // namespace brenmarlow::agent_service
