/*
 * Frames agent authorization messages and carries them over the inherited seqpacket socket. Each
 * message is a 20-byte little-endian header followed by a payload: magic, version, operation, a
 * nonzero request id and the payload length. Three payload kinds are encoded and decoded here: the
 * host authorization, a host proof to sign, and an agent challenge with its request to sign.
 * Writers append fields in a fixed order, and the matching reader consumes them in that same order
 * through PayloadReader, then rejects leftover bytes and revalidates. Client checks the socket and
 * its peer once at construction, then runs each send-and-receive exchange under its mutex and
 * turns error responses into exceptions.
 */
#include "protocol/authorization/agent_authorization_ipc.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <string>
#include <string_view>

#include "protocol/crypto/encoding.h"

namespace brenmarlow::agent_authorization_ipc {
namespace {

// Compared against the first four bytes before any other header field is read.
constexpr std::array<std::uint8_t, 4> message_magic = {'B', 'M', 'A', 'I'};

// Text field limits of the payloads.
constexpr std::size_t max_kid_bytes = 64;
// These limits bind both sides: append_text refuses longer text on write, and PayloadReader::text
// refuses a longer declared length on read.
constexpr std::size_t max_uuid_bytes = 36;
constexpr std::size_t max_role_bytes = 11;

// Assembles a little-endian integer by walking from the last byte down to the first. For example,
// {0x34, 0x12} with size 2 gives 0x12 and then 0x1234. Callers pass only 2, 4 or 8, so no byte is
// shifted out of the 64-bit value.
std::uint64_t read_le(const std::uint8_t* data, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = size; i > 0; --i) {
        value = (value << 8) | data[i - 1];
    }
    return value;
}

// A forward-only cursor over a borrowed payload. It does not own the payload's storage, so that
// storage must outlive the reader and any view returned by bytes().
class PayloadReader {
  public:
    explicit PayloadReader(ByteView payload) : payload_(payload) {}

    std::uint32_t u32() { return static_cast<std::uint32_t>(read_le(take(4), 4)); }
    std::uint64_t u64() { return read_le(take(8), 8); }

    // A text field is a 2-byte length followed by that many bytes. A zero length is refused, which
    // mirrors append_text's refusal of empty text. The length is checked before take, so an
    // oversize claim is reported as an invalid string rather than as truncation.
    std::string text(std::size_t max_bytes) {
        const auto length = static_cast<std::size_t>(read_le(take(2), 2));
        if (length == 0 || length > max_bytes) {
            throw std::invalid_argument("IPC string is invalid.");
        }
        const std::uint8_t* bytes = take(length);
        // The bytes are copied into the string as they are; no character set is enforced at this
        // point.
        return {reinterpret_cast<const char*>(bytes), length};
    }

    template <std::size_t N>
    std::array<std::uint8_t, N> fixed() {
        std::array<std::uint8_t, N> out{};
        const std::uint8_t* bytes = take(N);
        std::copy(bytes, bytes + N, out.begin());
        return out;
    }

    // Returns a view into the payload rather than a copy, so it is valid only as long as the
    // payload's storage is.
    ByteView bytes(std::size_t count) { return {take(count), count}; }

    bool at_end() const { return offset_ == payload_.size(); }

    // Every decoder calls this after its last field, so a payload with extra bytes at the end is
    // refused rather than ignored.
    void finish() const {
        if (!at_end()) {
            throw std::invalid_argument("IPC payload contains trailing bytes.");
        }
    }

  private:
    // The test is written as count > size - offset so that a huge count cannot wrap an addition.
    // offset_ never exceeds the size, so the subtraction cannot underflow. For example, with size
    // 10, offset 8 and count 3, 3 > 2 throws, and the cursor stays where it was.
    const std::uint8_t* take(std::size_t count) {
        if (count > payload_.size() - offset_) {
            throw std::invalid_argument("IPC payload is truncated.");
        }
        const std::uint8_t* start = payload_.data() + offset_;
        offset_ += count;
        return start;
    }

    ByteView payload_;
    std::size_t offset_ = 0;
};

// Writes a u16 length prefix and then the raw bytes. Every limit passed in is at most 64, so the
// narrowing cast cannot lose bits.
void append_text(Bytes& out, std::string_view text, std::size_t max_bytes) {
    if (text.empty() || text.size() > max_bytes) {
        throw std::invalid_argument("Agent authorization IPC string is invalid.");
    }
    protocol::append_u16_le(out, static_cast<std::uint16_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

void append_bytes(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Only ASCII letters, digits, '-', '.' and '_' are accepted in a key id.
bool is_kid_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// The field order here must match, one field at a time, the reads in
// decode_agent_challenge_signing_request.
void append_challenge_fields(Bytes& out, const authorization::AgentChallenge& challenge) {
    protocol::append_u32_le(out, challenge.protocol);
    append_text(out, challenge.control_lease_id, max_uuid_bytes);
    append_text(out, challenge.host_lease_id, max_uuid_bytes);
    append_text(out, challenge.device_id, max_uuid_bytes);
    append_text(out, challenge.binding_id, max_uuid_bytes);
    append_text(out, challenge.relay_instance_id, max_uuid_bytes);
    append_text(out, challenge.relay_connection_id, max_uuid_bytes);
    protocol::append_u64_le(out, challenge.agent_connection_generation);
    protocol::append_u64_le(out, challenge.capability_mask);
    append_bytes(out, challenge.control_nonce);
    append_bytes(out, challenge.agent_nonce);
    append_bytes(out, challenge.challenge);
}

// These errno values mean the peer is gone. request reports them as "channel closed" instead of as
// a generic read or write failure.
bool is_closed_error(int error) {
    return error == ECONNRESET || error == EPIPE || error == ENOTCONN;
}

// The descriptor must be a Unix seqpacket socket: the message boundaries the channel relies on.
bool is_seqpacket_unix_socket(int descriptor) {
    // A negative descriptor is refused before any system call is made.
    if (descriptor < 0) {
        return false;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return false;
    }
    int domain = 0;
    int type = 0;
    // The length is reset before the second getsockopt because each call may rewrite it.
    socklen_t length = sizeof(domain);
    if (::getsockopt(descriptor, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 ||
        domain != AF_UNIX) {
        return false;
    }
    length = sizeof(type);
    return ::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) == 0 &&
           type == SOCK_SEQPACKET;
}

// Reads the connected peer's credentials with SO_PEERCRED. A reply of a different size is treated
// as a failure.
bool has_allowed_peer(int descriptor, pid_t parent_pid) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof(credentials)) {
        return false;
    }
    return is_allowed_peer(credentials.uid, credentials.pid, parent_pid);
}

}  // namespace

HostLeaseUnavailable::HostLeaseUnavailable()
    : std::logic_error("Agent HostLease is unavailable or expired.") {}

// Request id 0 is reserved: decode_ipc_message refuses it and Client never sends it. The payload
// limit keeps a whole message within one 4096-byte datagram; an empty payload, for example, yields
// exactly 20 bytes.
Bytes encode_ipc_message(Operation operation, std::uint64_t request_id, ByteView payload) {
    if (request_id == 0 || payload.size() > max_payload_bytes) {
        throw std::invalid_argument("Agent authorization IPC message is too large.");
    }
    Bytes out;
    out.reserve(message_header_bytes + payload.size());
    append_bytes(out, message_magic);
    protocol::append_u16_le(out, message_version);
    protocol::append_u16_le(out, static_cast<std::uint16_t>(operation));
    protocol::append_u64_le(out, request_id);
    protocol::append_u32_le(out, static_cast<std::uint32_t>(payload.size()));
    append_bytes(out, payload);
    return out;
}

// The error payload is a single u32 status code.
Bytes encode_error_response(std::uint64_t request_id, ResponseStatus status) {
    Bytes payload;
    protocol::append_u32_le(payload, static_cast<std::uint32_t>(status));
    return encode_ipc_message(Operation::error_response, request_id, payload);
}

// Header offsets are magic 0–3, version 4–5, operation 6–7, request id 8–15 and payload length
// 16–19. The operation is cast without a range check, so callers must handle values that match no
// enumerator.
Message decode_ipc_message(ByteView bytes) {
    if (bytes.size() < message_header_bytes || bytes.size() > max_message_bytes) {
        throw std::invalid_argument("Agent authorization IPC message size is invalid.");
    }
    if (!std::equal(message_magic.begin(), message_magic.end(), bytes.begin()) ||
        read_le(bytes.data() + 4, 2) != message_version) {
        throw std::invalid_argument("Agent authorization IPC message header is invalid.");
    }
    Message message;
    message.operation = static_cast<Operation>(read_le(bytes.data() + 6, 2));
    message.request_id = read_le(bytes.data() + 8, 8);
    const std::uint64_t payload_length = read_le(bytes.data() + 16, 4);
    // The declared length must equal exactly the bytes after the header. The size was already
    // checked to be at least 20, so the subtraction cannot underflow.
    if (message.request_id == 0 || bytes.size() - message_header_bytes != payload_length) {
        throw std::invalid_argument("Agent authorization IPC payload length is invalid.");
    }
    message.payload.assign(bytes.begin() + message_header_bytes, bytes.end());
    return message;
}

// The kid must be 1 to 64 allowed characters. The device key must start with 0x04, and its SHA-256
// must equal the digest held in the lease, compared in constant time.
void validate_host_authorization(const HostAuthorization& authorization) {
    const std::string& kid = authorization.lease.kid;
    if (kid.empty() || kid.size() > max_kid_bytes ||
        !std::all_of(kid.begin(), kid.end(), is_kid_character)) {
        throw std::invalid_argument("Host authorization kid is invalid.");
    }
    if (authorization.device_public_key[0] != 0x04 ||
        !protocol::constant_time_equal(protocol::sha256(authorization.device_public_key),
                                       authorization.lease.device_pubkey_sha256)) {
        throw std::invalid_argument("Host authorization device key does not match its lease.");
    }
    // The signing input is built and then discarded; only the checks made while building it matter
    // here.
    authorization::host_lease_signing_input(authorization.lease);
    if (!authorization::is_canonical_signature(authorization.lease.signature)) {
        throw std::invalid_argument("Host authorization lease signature is not canonical.");
    }
}

// Validates first so that an invalid authorization is never encoded. The reserve adds protocol 4,
// a kid of 2 plus its length, five UUID texts of at most 38 each, digest 32, two timestamps of 8,
// a minimum protocol of 4, a signature of 64 and a key of 65. With a 64-byte kid that totals 441
// bytes.
Bytes encode_host_authorization(const HostAuthorization& authorization) {
    validate_host_authorization(authorization);
    const authorization::HostLease& lease = authorization.lease;
    Bytes out;
    out.reserve(4 + 2 + lease.kid.size() + 5 * (2 + max_uuid_bytes) + 32 + 8 + 8 + 4 + 64 + 65);
    protocol::append_u32_le(out, lease.protocol);
    append_text(out, lease.kid, max_kid_bytes);
    append_text(out, lease.lease_id, max_uuid_bytes);
    append_text(out, lease.account_id, max_uuid_bytes);
    append_text(out, lease.device_id, max_uuid_bytes);
    append_text(out, lease.binding_id, max_uuid_bytes);
    append_bytes(out, lease.device_pubkey_sha256);
    append_text(out, lease.relay_instance_id, max_uuid_bytes);
    protocol::append_u64_le(out, lease.issued_at);
    protocol::append_u64_le(out, lease.expires_at);
    protocol::append_u32_le(out, lease.min_agent_protocol);
    append_bytes(out, lease.signature);
    append_bytes(out, authorization.device_public_key);
    return out;
}

// Reads fields in the encoder's order, refuses trailing bytes and then applies the encoder's
// validation. Anything the encoder would refuse is therefore refused here too.
HostAuthorization decode_host_authorization(ByteView payload) {
    PayloadReader reader(payload);
    HostAuthorization result;
    authorization::HostLease& lease = result.lease;
    lease.protocol = reader.u32();
    lease.kid = reader.text(max_kid_bytes);
    lease.lease_id = reader.text(max_uuid_bytes);
    lease.account_id = reader.text(max_uuid_bytes);
    lease.device_id = reader.text(max_uuid_bytes);
    lease.binding_id = reader.text(max_uuid_bytes);
    lease.device_pubkey_sha256 = reader.fixed<32>();
    lease.relay_instance_id = reader.text(max_uuid_bytes);
    lease.issued_at = reader.u64();
    lease.expires_at = reader.u64();
    lease.min_agent_protocol = reader.u32();
    lease.signature = reader.fixed<64>();
    result.device_public_key = reader.fixed<65>();
    reader.finish();
    validate_host_authorization(result);
    return result;
}

// The reserve covers protocol 4, a role of at most 11 bytes with its prefix, five UUID texts, the
// 8-byte generation and two 32-byte nonces.
Bytes encode_host_proof_signing_request(const authorization::HostProof& proof) {
    authorization::host_proof_signing_input(proof);
    Bytes out;
    out.reserve(4 + 2 + proof.role.size() + 5 * (2 + max_uuid_bytes) + 8 + 32 + 32);
    protocol::append_u32_le(out, proof.protocol);
    append_text(out, proof.role, max_role_bytes);
    append_text(out, proof.device_id, max_uuid_bytes);
    append_text(out, proof.binding_id, max_uuid_bytes);
    append_text(out, proof.host_lease_id, max_uuid_bytes);
    append_text(out, proof.relay_instance_id, max_uuid_bytes);
    append_text(out, proof.relay_connection_id, max_uuid_bytes);
    protocol::append_u64_le(out, proof.agent_connection_generation);
    append_bytes(out, proof.relay_nonce);
    append_bytes(out, proof.agent_nonce);
    return out;
}

// The proof is returned only after its signing input has been built without throwing.
authorization::HostProof decode_host_proof_signing_request(ByteView payload) {
    PayloadReader reader(payload);
    authorization::HostProof proof;
    proof.protocol = reader.u32();
    proof.role = reader.text(max_role_bytes);
    proof.device_id = reader.text(max_uuid_bytes);
    proof.binding_id = reader.text(max_uuid_bytes);
    proof.host_lease_id = reader.text(max_uuid_bytes);
    proof.relay_instance_id = reader.text(max_uuid_bytes);
    proof.relay_connection_id = reader.text(max_uuid_bytes);
    proof.agent_connection_generation = reader.u64();
    proof.relay_nonce = reader.fixed<32>();
    proof.agent_nonce = reader.fixed<32>();
    reader.finish();
    authorization::host_proof_signing_input(proof);
    return proof;
}

// The payload is a u32 length, the encoded request, and then the challenge fields. The challenge
// fields take at most 344 bytes (4 + 6 × 38 + 8 + 8 + 96). With full-length ids, the request
// itself can therefore take at most 4076 − 4 − 344 = 3728 bytes.
Bytes encode_agent_challenge_signing_request(const lease_protocol::AgentChallengeRequest& request,
                                             const authorization::AgentChallenge& challenge) {
    authorization::agent_challenge_signing_input(challenge);
    const Bytes request_payload = lease_protocol::encode_agent_challenge_request(request);
    // The channel cannot carry more than one message; refuse here with a precise reason.
    if (request_payload.size() > std::numeric_limits<std::uint32_t>::max() ||
        4 + request_payload.size() > max_payload_bytes) {
        throw std::invalid_argument("Agent control signing request is too large.");
    }
    Bytes out;
    out.reserve(4 + request_payload.size() + 4 + 6 * (2 + max_uuid_bytes) + 8 + 8 + 3 * 32);
    // The earlier size check guarantees that this cast to u32 keeps the exact length.
    protocol::append_u32_le(out, static_cast<std::uint32_t>(request_payload.size()));
    append_bytes(out, request_payload);
    append_challenge_fields(out, challenge);
    // The final size check catches a request that fit alone but overflows once the challenge
    // fields are added.
    if (out.size() > max_payload_bytes) {
        throw std::invalid_argument("Agent control signing request is too large.");
    }
    return out;
}

// Mirrors the encoder. PayloadReader::bytes still throws when fewer bytes remain than the declared
// length.
AgentChallengeSigningRequest decode_agent_challenge_signing_request(ByteView payload) {
    PayloadReader reader(payload);
    const std::uint32_t request_length = reader.u32();
    if (request_length == 0 || request_length > max_challenge_request_bytes) {
        throw std::invalid_argument("IPC byte string is invalid.");
    }
    AgentChallengeSigningRequest result;
    result.request = lease_protocol::decode_agent_challenge_request(reader.bytes(request_length));
    // Checking for the end here gives a precise reason when the challenge is absent, instead of
    // the truncation error that reading its protocol field would give.
    if (reader.at_end()) {
        throw std::invalid_argument("Agent control signing challenge is missing.");
    }
    authorization::AgentChallenge& challenge = result.challenge;
    challenge.protocol = reader.u32();
    challenge.control_lease_id = reader.text(max_uuid_bytes);
    challenge.host_lease_id = reader.text(max_uuid_bytes);
    challenge.device_id = reader.text(max_uuid_bytes);
    challenge.binding_id = reader.text(max_uuid_bytes);
    challenge.relay_instance_id = reader.text(max_uuid_bytes);
    challenge.relay_connection_id = reader.text(max_uuid_bytes);
    challenge.agent_connection_generation = reader.u64();
    challenge.capability_mask = reader.u64();
    challenge.control_nonce = reader.fixed<32>();
    challenge.agent_nonce = reader.fixed<32>();
    challenge.challenge = reader.fixed<32>();
    reader.finish();
    authorization::agent_challenge_signing_input(challenge);
    return result;
}

// Accepts only exactly 64 bytes, and only when they hold a canonical signature.
authorization::P256Signature decode_signature_response(ByteView payload) {
    authorization::P256Signature signature{};
    if (payload.size() != signature.size()) {
        throw std::invalid_argument("Agent authorization signature response is invalid.");
    }
    if (!authorization::is_canonical_signature(payload)) {
        throw std::invalid_argument("Agent authorization signature response is not canonical.");
    }
    std::copy(payload.begin(), payload.end(), signature.begin());
    return signature;
}

// A root peer is accepted whatever its pid. Any other peer must be our parent, and a parent pid of
// 0 or 1 matches no peer. For example, after reparenting to pid 1, a non-root peer with pid 1 is
// still refused.
bool is_allowed_peer(uid_t peer_uid, pid_t peer_pid, pid_t parent_pid) noexcept {
    if (peer_uid == 0) {
        return true;
    }
    return parent_pid > 1 && peer_pid == parent_pid;
}

// The parent pid is captured once, here at construction.
Client::Client(int descriptor) : Client(descriptor, ::getppid()) {}

// The socket type is confirmed first, so SO_PEERCRED is only queried on an AF_UNIX seqpacket
// socket.
bool is_usable_channel(int descriptor, pid_t parent_pid) noexcept {
    return is_seqpacket_unix_socket(descriptor) && has_allowed_peer(descriptor, parent_pid);
}

// descriptor_ is set only after the check passes, so on a throw the descriptor stays with the
// caller.
Client::Client(int descriptor, pid_t parent_pid) {
    if (!is_usable_channel(descriptor, parent_pid)) {
        throw std::invalid_argument("Inherited Agent authorization IPC handle is invalid.");
    }
    descriptor_ = descriptor;
}

Client::~Client() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

// The lock is held across both the send and the receive. Each call re-checks the socket type but
// not the peer credentials.
Bytes Client::request(Operation operation, ByteView payload) {
    std::lock_guard lock(mutex_);
    if (!is_seqpacket_unix_socket(descriptor_)) {
        throw std::runtime_error("Agent authorization IPC channel is unavailable.");
    }
    // The counter starts at 1 and advances before the send, so a failed exchange never reuses its
    // id. Reading 0 means the counter has wrapped past its maximum.
    const std::uint64_t request_id = next_request_id_;
    if (request_id == 0) {
        throw std::runtime_error("Agent authorization IPC request counter is exhausted.");
    }
    ++next_request_id_;

    const Bytes message = encode_ipc_message(operation, request_id, payload);
    ssize_t written = -1;
    // The send is retried only when it was interrupted by a signal.
    do {
        written = ::send(descriptor_, message.data(), message.size(), MSG_NOSIGNAL);
    } while (written < 0 && errno == EINTR);
    // MSG_NOSIGNAL turns writing to a closed peer into EPIPE instead of SIGPIPE, and EPIPE is
    // reported here as a closed channel.
    if (written < 0 && is_closed_error(errno)) {
        throw std::runtime_error("Agent authorization IPC channel closed.");
    }
    // A seqpacket datagram is sent whole, so any short write is treated as a failure.
    if (written < 0 || static_cast<std::size_t>(written) != message.size()) {
        throw std::runtime_error("Could not write the Agent authorization IPC channel.");
    }

    std::array<std::uint8_t, max_message_bytes> buffer{};
    ssize_t received = -1;
    do {
        // MSG_TRUNC reports the full datagram size, so an oversize answer is seen as such
        // rather than silently cut to the buffer.
        received = ::recv(descriptor_, buffer.data(), buffer.size(), MSG_TRUNC);
    } while (received < 0 && errno == EINTR);
    // A zero-byte read means the peer shut the connection down.
    if (received == 0 || (received < 0 && is_closed_error(errno))) {
        throw std::runtime_error("Agent authorization IPC channel closed.");
    }
    if (received < 0) {
        throw std::runtime_error("Could not read the Agent authorization IPC channel.");
    }
    // With MSG_TRUNC, a result larger than the buffer means the answer exceeded 4096 bytes and its
    // end was lost.
    if (static_cast<std::size_t>(received) > buffer.size()) {
        throw std::invalid_argument("Agent authorization IPC message size is invalid.");
    }

    Message response =
        decode_ipc_message(ByteView(buffer.data(), static_cast<std::size_t>(received)));
    // Exchanges are serialised, so a mismatched id means a stale or stray datagram.
    if (response.request_id != request_id) {
        throw std::runtime_error("Agent authorization IPC response is out of sequence.");
    }
    // Error responses carry operation 0xFFFF, so they are checked before the operation match.
    // Their payload must be exactly four bytes, or PayloadReader throws std::invalid_argument.
    if (response.operation == Operation::error_response) {
        PayloadReader reader(response.payload);
        const std::uint32_t status = reader.u32();
        reader.finish();
        // Status 3 and any unknown value both end up as std::runtime_error.
        switch (static_cast<ResponseStatus>(status)) {
            case ResponseStatus::host_lease_unavailable:
                throw HostLeaseUnavailable();
            case ResponseStatus::rejected:
                throw std::invalid_argument("Agent authorization IPC request was rejected.");
            default:
                throw std::runtime_error("Agent authorization IPC operation failed.");
        }
    }
    if (response.operation != operation) {
        throw std::runtime_error("Agent authorization IPC response operation is invalid.");
    }
    return std::move(response.payload);
}

}  // namespace brenmarlow::agent_authorization_ipc
