#pragma once
// A stand-in for the agent service's end of the agent authorization channel: a
// SOCK_SEQPACKET socketpair whose far end a thread serves with the agent's three operations,
// signing with the agent identity's device key. The near end goes to the code under test
// (an agent_authorization_ipc::Client, or a child's standard input). How the agent answers
// signing requests can be bent to test the host's checks.
//
// Threading: one serving thread; settings are guarded by mutex_ and may change while it runs.

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "protocol/authorization/agent_authorization_ipc.h"
#include "tests/support/lease_test_support.h"

namespace brenmarlow::test_support {

class FakeAgentChannel {
  public:
    enum class SignatureAnswer { device_key, other_key, short_63, long_65, high_s };

    explicit FakeAgentChannel(const AgentIdentity& agent, authorization::HostLease lease)
        : agent_(agent) {
        authorization_.lease = std::move(lease);
        authorization_.device_public_key = agent.device_key.public_key();
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
            throw std::runtime_error("socketpair failed");
        }
        near_ = ends[0];
        far_ = ends[1];
        thread_ = std::thread([this] { serve(); });
    }
    FakeAgentChannel(const FakeAgentChannel&) = delete;
    FakeAgentChannel& operator=(const FakeAgentChannel&) = delete;
    ~FakeAgentChannel() {
        ::shutdown(far_, SHUT_RDWR);
        thread_.join();
        ::close(far_);
        if (near_ >= 0) ::close(near_);
    }

    // The code under test's end; the caller owns it from then on.
    int take_near_end() { return std::exchange(near_, -1); }

    void set_authorization(const agent_authorization_ipc::HostAuthorization& authorization) {
        std::lock_guard lock(mutex_);
        authorization_ = authorization;
    }
    void set_signature_answer(SignatureAnswer answer) {
        std::lock_guard lock(mutex_);
        answer_ = answer;
    }
    // Operation 1 answers "host lease unavailable" while set.
    void set_lease_unavailable(bool unavailable) {
        std::lock_guard lock(mutex_);
        lease_unavailable_ = unavailable;
    }
    std::vector<agent_authorization_ipc::Operation> operations() const {
        std::lock_guard lock(mutex_);
        return operations_;
    }

  private:
    void serve() {
        using agent_authorization_ipc::Operation;
        std::array<std::uint8_t, agent_authorization_ipc::max_message_bytes> buffer{};
        for (;;) {
            const ssize_t received = ::recv(far_, buffer.data(), buffer.size(), 0);
            if (received <= 0) return;
            protocol::Bytes answer;
            try {
                const auto message = agent_authorization_ipc::decode_ipc_message(
                    protocol::ByteView(buffer.data(), static_cast<std::size_t>(received)));
                answer = answer_for(message);
            } catch (const std::exception&) {
                // A request the agent cannot serve closes the channel, as a broken agent would.
                ::shutdown(far_, SHUT_RDWR);
                return;
            }
            if (::send(far_, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
        }
    }

    protocol::Bytes answer_for(const agent_authorization_ipc::Message& message) {
        using agent_authorization_ipc::Operation;
        std::lock_guard lock(mutex_);
        operations_.push_back(message.operation);
        switch (message.operation) {
            case Operation::host_authorization:
                if (lease_unavailable_) {
                    return agent_authorization_ipc::encode_error_response(
                        message.request_id,
                        agent_authorization_ipc::ResponseStatus::host_lease_unavailable);
                }
                return agent_authorization_ipc::encode_ipc_message(
                    message.operation, message.request_id,
                    agent_authorization_ipc::encode_host_authorization(authorization_));
            case Operation::sign_host_proof: {
                const auto proof =
                    agent_authorization_ipc::decode_host_proof_signing_request(message.payload);
                return signed_answer(message, authorization::host_proof_digest(proof));
            }
            case Operation::sign_agent_challenge: {
                const auto request =
                    agent_authorization_ipc::decode_agent_challenge_signing_request(
                        message.payload);
                return signed_answer(message,
                                     authorization::agent_challenge_digest(request.challenge));
            }
            default:
                throw std::invalid_argument("unknown operation");
        }
    }

    protocol::Bytes signed_answer(const agent_authorization_ipc::Message& message,
                                  const Bytes32& digest) {
        const P256Signature good =
            (answer_ == SignatureAnswer::other_key ? other_key_ : agent_.device_key).sign(digest);
        protocol::Bytes payload(good.begin(), good.end());
        if (answer_ == SignatureAnswer::short_63) payload.pop_back();
        if (answer_ == SignatureAnswer::long_65) payload.push_back(0);
        if (answer_ == SignatureAnswer::high_s) {
            // s becomes n - s: the same signature in its non-canonical high-S form.
            static constexpr std::array<std::uint8_t, 32> order = {
                0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
            int borrow = 0;
            for (int i = 31; i >= 0; --i) {
                int digit = order[static_cast<std::size_t>(i)] -
                            payload[32 + static_cast<std::size_t>(i)] - borrow;
                borrow = digit < 0 ? 1 : 0;
                if (digit < 0) digit += 256;
                payload[32 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(digit);
            }
        }
        return agent_authorization_ipc::encode_ipc_message(message.operation, message.request_id,
                                                           payload);
    }

    const AgentIdentity& agent_;
    TestP256Key other_key_;
    int near_ = -1;
    int far_ = -1;
    mutable std::mutex mutex_;
    agent_authorization_ipc::HostAuthorization authorization_;
    SignatureAnswer answer_ = SignatureAnswer::device_key;
    bool lease_unavailable_ = false;
    std::vector<agent_authorization_ipc::Operation> operations_;
    std::thread thread_;
};

}  // namespace brenmarlow::test_support
