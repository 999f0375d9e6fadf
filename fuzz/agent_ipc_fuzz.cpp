// The agent authorization channel: the BMAI message frame and, by its operation, the payload
// readers of both ends (host authorization, signing requests, signature answers). What a reader
// accepts, its writer must take, and the writer's bytes must read back the same.

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "fuzz/fuzz_support.h"
#include "protocol/authorization/agent_authorization_ipc.h"

namespace {

using namespace brenmarlow;
namespace ipc = agent_authorization_ipc;

void fuzz_host_authorization(protocol::ByteView payload) {
    ipc::HostAuthorization authorization;
    try {
        authorization = ipc::decode_host_authorization(payload);
    } catch (const std::invalid_argument&) {
        return;
    }
    const protocol::Bytes encoded = ipc::encode_host_authorization(authorization);
    fuzz::check(protocol::Bytes(payload.begin(), payload.end()) == encoded,
                "host authorization round trip");
}

void fuzz_host_proof_request(protocol::ByteView payload) {
    authorization::HostProof proof;
    try {
        proof = ipc::decode_host_proof_signing_request(payload);
    } catch (const std::invalid_argument&) {
        return;
    }
    const protocol::Bytes encoded = ipc::encode_host_proof_signing_request(proof);
    fuzz::check(protocol::Bytes(payload.begin(), payload.end()) == encoded,
                "host proof signing request round trip");
}

void fuzz_challenge_request(protocol::ByteView payload) {
    ipc::AgentChallengeSigningRequest request;
    try {
        request = ipc::decode_agent_challenge_signing_request(payload);
    } catch (const std::invalid_argument&) {
        return;
    }
    // The embedded JSON request may be written differently; the second pass must be stable.
    protocol::Bytes encoded;
    try {
        encoded = ipc::encode_agent_challenge_signing_request(request.request, request.challenge);
    } catch (const std::invalid_argument&) {
        fuzz::fail("accepted challenge signing request cannot be written");
    }
    const ipc::AgentChallengeSigningRequest again =
        ipc::decode_agent_challenge_signing_request(encoded);
    fuzz::check(
        ipc::encode_agent_challenge_signing_request(again.request, again.challenge) == encoded,
        "challenge signing request round trip");
}

void fuzz_signature(protocol::ByteView payload) {
    try {
        const authorization::P256Signature signature = ipc::decode_signature_response(payload);
        fuzz::check(authorization::is_canonical_signature(signature), "signature is canonical");
    } catch (const std::invalid_argument&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const protocol::ByteView bytes = fuzz::input_bytes(data, size);
    ipc::Message message;
    try {
        message = ipc::decode_ipc_message(bytes);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    fuzz::check(ipc::encode_ipc_message(message.operation, message.request_id, message.payload) ==
                    protocol::Bytes(bytes.begin(), bytes.end()),
                "message round trip");
    // Requests and answers of one operation share its code, so both readers get the payload.
    switch (message.operation) {
        case ipc::Operation::host_authorization:
            fuzz_host_authorization(message.payload);
            break;
        case ipc::Operation::sign_host_proof:
            fuzz_host_proof_request(message.payload);
            fuzz_signature(message.payload);
            break;
        case ipc::Operation::sign_agent_challenge:
            fuzz_challenge_request(message.payload);
            fuzz_signature(message.payload);
            break;
        case ipc::Operation::error_response:
            break;
    }
    return 0;
}
