// The JSON messages of the lease handshake (frames 20 to 27) as the relay, the host and the
// control console read them. Every reader gets every input. What a reader accepts, its writer
// must take, and the writer's bytes must read back to the same message.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "fuzz/fuzz_support.h"
#include "protocol/authorization/lease_messages.h"

namespace {

using namespace brenmarlow;
namespace lp = lease_protocol;

// The decoded message is held in std::optional, so message types need no default constructor.
template <typename Decode, typename Encode>
void round_trip(protocol::ByteView payload, Decode decode, Encode encode, const char* what) {
    std::optional<decltype(decode(payload))> message;
    try {
        message.emplace(decode(payload));
    } catch (const std::invalid_argument&) {
        return;
    }
    protocol::Bytes encoded;
    // A writer must take every message its reader accepted. A throw here fails the run with the
    // message's name.
    try {
        encoded = encode(*message);
    } catch (const std::invalid_argument&) {
        fuzz::fail(what);
    }
    try {
        // The check compares bytes, not messages, so message types need no operator==. The
        // writer's first output must read back and re-encode to the same bytes.
        fuzz::check(encode(decode(encoded)) == encoded, what);
    } catch (const std::invalid_argument&) {
        fuzz::fail(what);
    }
}

// Proofs are written through their member lists and encode_payload. These wrappers give round_trip
// a decode and encode pair shaped like those of the other messages.
protocol::Bytes encode_host_proof(const lp::HostProof& proof) {
    return lp::encode_payload(lp::host_proof_members(proof));
}

protocol::Bytes encode_control_proof(const lp::ControlProof& proof) {
    return lp::encode_payload(lp::control_proof_members(proof));
}

lp::HostProof decode_host_proof(protocol::ByteView payload) { return lp::read_host_proof(payload); }

lp::ControlProof decode_control_proof(protocol::ByteView payload) {
    return lp::read_control_proof(payload);
}

}  // namespace

// Every reader gets every input; most inputs are refused by all but one.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const protocol::ByteView payload = fuzz::input_bytes(data, size);
    round_trip(payload, lp::decode_host_hello, lp::encode_host_hello, "host hello");
    round_trip(payload, lp::decode_host_challenge, lp::encode_host_challenge, "host challenge");
    round_trip(payload, decode_host_proof, encode_host_proof, "host proof");
    round_trip(payload, lp::decode_control_lease_hello, lp::encode_control_lease_hello,
               "control lease hello");
    round_trip(payload, lp::decode_agent_challenge_request, lp::encode_agent_challenge_request,
               "agent challenge request");
    // The envelope reader pairs with encode_agent_challenge as its writer.
    round_trip(payload, lp::parse_agent_challenge_envelope, lp::encode_agent_challenge,
               "agent challenge envelope");
    round_trip(payload, decode_control_proof, encode_control_proof, "control proof");
    round_trip(payload, lp::decode_lease_accepted, lp::encode_lease_accepted, "lease accepted");
    return 0;
}
