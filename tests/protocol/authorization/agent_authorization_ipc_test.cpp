/*
 * Tests the agent authorization IPC in three layers: the framed message (a 20-byte header of
 * magic, version, operation, request id and payload length, then the payload, 4096 bytes at most),
 * the payload codecs for host authorization, host proof and agent challenge signing requests and
 * signature responses, and the Client that carries them. Client tests run over a SOCK_SEQPACKET
 * socketpair: SetUp hands one end to a Client whose expected parent is this process, and a test
 * must call serve or answer_with, once, to start a FakeAgent thread on the other end before
 * requesting. Decoders are fed hand-built bytes so that each refusal's exact std::invalid_argument
 * text can be checked.
 */
#include "protocol/authorization/agent_authorization_ipc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/crypto/crypto.h"
#include "protocol/crypto/encoding.h"

namespace brenmarlow::agent_authorization_ipc {
namespace {

using authorization::AgentChallenge;
using authorization::Bytes32;
using authorization::HostProof;
using authorization::P256Signature;

// Lower-case UUIDs in canonical version-4 form (third group starting with 4, fourth with 8, 9, a
// or b), which the payload decoders require; one case below upper-cases a single character of
// binding_uuid to get the refusal.
constexpr char lease_uuid[] = "0123abcd-4567-489a-bcde-f0123456789a";
constexpr char account_uuid[] = "2b7e1516-28ae-4d2a-86f7-15880931e1a0";
constexpr char device_uuid[] = "3c4fcf09-8f3c-4a2b-9d7e-e5a1b0c2d3f4";
constexpr char binding_uuid[] = "44a1b2c3-d4e5-46f7-a8b9-cadbecfd0e1f";
constexpr char relay_uuid[] = "5f6e7d8c-9bab-4cdd-beef-0a1b2c3d4e5f";
constexpr char connection_uuid[] = "6a7b8c9d-0e1f-4a2b-8c3d-4e5f60718293";
constexpr char control_uuid[] = "7e8d9cab-bacd-4e0f-9a1b-2c3d4e5f6071";
constexpr char session_uuid[] = "8f9eadbc-cbda-4f10-ab2c-3d4e5f607182";

// A 32-byte value with every byte set to `value`, so each nonce and challenge in the samples is
// told apart by its fill byte (0x11, 0x22, 0x33, 0x44, 0x55).
Bytes32 filled(std::uint8_t value) {
    Bytes32 out{};
    out.fill(value);
    return out;
}

// r = 1, s = 2: canonical and easy to recognise.
P256Signature small_signature() {
    // Two big-endian 32-byte halves: byte 31 is the last byte of r and byte 63 the last byte of s.
    P256Signature signature{};
    signature[31] = 1;
    signature[63] = 2;
    return signature;
}

// A host authorization that decodes cleanly: the device key starts with the 0x04
// uncompressed-point prefix, the lease carries that key's SHA-256 so the key-matches-lease check
// passes, and the lease lives 3600 s.
HostAuthorization sample_authorization() {
    HostAuthorization authorization;
    authorization.device_public_key.fill(0x5A);
    authorization.device_public_key[0] = 0x04;
    const Bytes digest = protocol::sha256(authorization.device_public_key);
    authorization::HostLease& lease = authorization.lease;
    lease.kid = "relay-key.2024_A";
    lease.lease_id = lease_uuid;
    lease.account_id = account_uuid;
    lease.device_id = device_uuid;
    lease.binding_id = binding_uuid;
    std::copy(digest.begin(), digest.end(), lease.device_pubkey_sha256.begin());
    lease.relay_instance_id = relay_uuid;
    lease.issued_at = 1700000000;
    lease.expires_at = 1700003600;
    lease.min_agent_protocol = 1;
    lease.signature = small_signature();
    return authorization;
}

// A proof with a nonzero connection generation; the test below shows the encoder refuses
// generation 0.
HostProof sample_proof() {
    HostProof proof;
    proof.role = "host-cursor";
    proof.device_id = device_uuid;
    proof.binding_id = binding_uuid;
    proof.host_lease_id = lease_uuid;
    proof.relay_instance_id = relay_uuid;
    proof.relay_connection_id = connection_uuid;
    proof.agent_connection_generation = 0x0102030405060708ULL;
    proof.relay_nonce = filled(0x11);
    proof.agent_nonce = filled(0x22);
    return proof;
}

// The control lease lives 300 s and grants capability mask 3; sample_challenge repeats its ids,
// generation 9, mask and nonces so the pair is consistent.
lease_protocol::AgentChallengeRequest sample_request() {
    lease_protocol::AgentChallengeRequest request;
    request.viewer_id = "wall-tile_7";
    request.relay_connection_id = connection_uuid;
    request.agent_connection_generation = 9;
    request.control_nonce = filled(0x33);
    request.challenge = filled(0x44);
    authorization::ControlLease& lease = request.control_lease;
    lease.kid = "relay-key.2024_A";
    lease.lease_id = control_uuid;
    lease.account_id = account_uuid;
    lease.device_id = device_uuid;
    lease.binding_id = binding_uuid;
    lease.active_session_id = session_uuid;
    lease.session_generation = 4;
    lease.control_ephemeral_public_key.fill(0x66);
    lease.control_ephemeral_public_key[0] = 0x04;
    lease.capability_mask = 3;
    lease.relay_instance_id = relay_uuid;
    lease.issued_at = 1700000000;
    lease.expires_at = 1700000300;
    lease.signature = small_signature();
    return request;
}

// Mirrors sample_request field by field; only agent_nonce (0x55) is new, so changing any one field
// here makes the pair disagree.
AgentChallenge sample_challenge() {
    AgentChallenge challenge;
    challenge.control_lease_id = control_uuid;
    challenge.host_lease_id = lease_uuid;
    challenge.device_id = device_uuid;
    challenge.binding_id = binding_uuid;
    challenge.relay_instance_id = relay_uuid;
    challenge.relay_connection_id = connection_uuid;
    challenge.agent_connection_generation = 9;
    challenge.capability_mask = 3;
    challenge.control_nonce = filled(0x33);
    challenge.agent_nonce = filled(0x55);
    challenge.challenge = filled(0x44);
    return challenge;
}

// Passes only when `call` throws std::invalid_argument with exactly `text`; returning normally
// adds a failure, and any other exception type escapes and fails the test.
template <typename Call>
void expect_invalid(Call call, const char* text) {
    try {
        call();
        ADD_FAILURE() << "accepted; expected: " << text;
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), text);
    }
}

// --- Messages ------------------------------------------------------------------------------

TEST(IpcMessage, HeaderIsLittleEndianAndRoundTrips) {
    const Bytes payload = {'x', 'y'};
    const Bytes message =
        encode_ipc_message(Operation::sign_agent_challenge, 0x0102030405060708ULL, payload);
    // Header as bytes: 4 magic bytes, version 1 and operation 3 as u16, the request id as u64 with
    // its bytes reversed, payload length 2 as u32, then the payload, all little-endian.
    EXPECT_EQ(protocol::to_hex(message),
              "424d4149"
              "0100"
              "0300"
              "0807060504030201"
              "02000000"
              "7879");
    const Message decoded = decode_ipc_message(message);
    EXPECT_EQ(decoded.operation, Operation::sign_agent_challenge);
    EXPECT_EQ(decoded.request_id, 0x0102030405060708ULL);
    EXPECT_EQ(decoded.payload, payload);
}

TEST(IpcMessage, SizeBounds) {
    // 20 header bytes plus 4076 payload bytes reach the 4096-byte limit exactly; one more payload
    // byte is refused below.
    const Bytes largest = encode_ipc_message(Operation::host_authorization, 1, Bytes(4076, 7));
    EXPECT_EQ(largest.size(), 4096U);
    EXPECT_EQ(decode_ipc_message(largest).payload.size(), 4076U);
    EXPECT_TRUE(decode_ipc_message(encode_ipc_message(Operation::host_authorization, 1, {}))
                    .payload.empty());

    expect_invalid([] { encode_ipc_message(Operation::host_authorization, 1, Bytes(4077)); },
                   "Agent authorization IPC message is too large.");
    // Request id 0 is refused on encode, with the same text as an oversize payload.
    expect_invalid([] { encode_ipc_message(Operation::host_authorization, 0, {}); },
                   "Agent authorization IPC message is too large.");
}

TEST(IpcMessage, MalformedMessagesAreRefused) {
    const Bytes good = encode_ipc_message(Operation::sign_host_proof, 5, Bytes(8, 1));
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        const char* text;
    };
    // Offsets from the header layout above: magic is bytes 0 to 3, version 4 and 5, request id 8
    // to 15, payload length 16 to 19; 19 bytes is one short of a header. Setting byte 19 announces
    // 8 + 2^24 payload bytes.
    const std::vector<Case> cases = {
        {"19 bytes", [](Bytes& m) { m.resize(19); },
         "Agent authorization IPC message size is invalid."},
        {"4097 bytes", [](Bytes& m) { m.resize(4097); },
         "Agent authorization IPC message size is invalid."},
        {"magic", [](Bytes& m) { m[3] = 'J'; },
         "Agent authorization IPC message header is invalid."},
        {"version 2", [](Bytes& m) { m[4] = 2; },
         "Agent authorization IPC message header is invalid."},
        {"version 256", [](Bytes& m) { m[5] = 1; },
         "Agent authorization IPC message header is invalid."},
        {"request id 0", [](Bytes& m) { std::fill(m.begin() + 8, m.begin() + 16, 0); },
         "Agent authorization IPC payload length is invalid."},
        {"payload cut short", [](Bytes& m) { m.pop_back(); },
         "Agent authorization IPC payload length is invalid."},
        {"payload longer than announced", [](Bytes& m) { m.push_back(0); },
         "Agent authorization IPC payload length is invalid."},
        {"length high byte", [](Bytes& m) { m[19] = 1; },
         "Agent authorization IPC payload length is invalid."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes message = good;
        c.change(message);
        expect_invalid([&] { decode_ipc_message(message); }, c.text);
    }
}

// --- Payloads ------------------------------------------------------------------------------

// The host authorization layout written field by field, without any checks, so that the
// decoder can be fed what a faulty or hostile agent might send.
Bytes raw_authorization(const HostAuthorization& authorization) {
    const authorization::HostLease& lease = authorization.lease;
    Bytes out;
    const auto text = [&out](const std::string& value) {
        protocol::append_u16_le(out, static_cast<std::uint16_t>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    };
    // Field order of the wire layout: u32 protocol, then each text as a u16 little-endian length
    // and its bytes, the 32-byte key digest raw, u64 times, u32 minimum protocol, the 64-byte
    // signature and finally the device key with no length.
    protocol::append_u32_le(out, lease.protocol);
    text(lease.kid);
    text(lease.lease_id);
    text(lease.account_id);
    text(lease.device_id);
    text(lease.binding_id);
    out.insert(out.end(), lease.device_pubkey_sha256.begin(), lease.device_pubkey_sha256.end());
    text(lease.relay_instance_id);
    protocol::append_u64_le(out, lease.issued_at);
    protocol::append_u64_le(out, lease.expires_at);
    protocol::append_u32_le(out, lease.min_agent_protocol);
    out.insert(out.end(), lease.signature.begin(), lease.signature.end());
    out.insert(out.end(), authorization.device_public_key.begin(),
               authorization.device_public_key.end());
    return out;
}

TEST(HostAuthorizationPayload, RoundTripsInTheWireLayout) {
    const HostAuthorization original = sample_authorization();
    const Bytes encoded = encode_host_authorization(original);
    // The encoder must produce the unchecked layout byte for byte, which ties raw_authorization to
    // the real format before the refusal cases rely on it.
    EXPECT_EQ(encoded, raw_authorization(original));

    const HostAuthorization decoded = decode_host_authorization(encoded);
    // The lease is compared through its signing input; signature and key are compared on their
    // own.
    EXPECT_EQ(authorization::host_lease_signing_input(decoded.lease),
              authorization::host_lease_signing_input(original.lease));
    EXPECT_EQ(decoded.lease.signature, original.lease.signature);
    EXPECT_EQ(decoded.device_public_key, original.device_public_key);
}

TEST(HostAuthorizationPayload, RefusesWhatAnAgentMustNotSend) {
    struct Case {
        const char* name;
        std::function<void(HostAuthorization&)> change;
        std::function<void(Bytes&)> patch;
        const char* text;
    };
    const auto none = [](Bytes&) {};
    const auto keep = [](HostAuthorization&) {};
    // Each case edits the record with `change`, then the encoded bytes with `patch`; `keep` and
    // `none` leave either untouched. A 65-byte kid gets the string error rather than the kid
    // error, so string length is checked while reading; 37 bytes is one past a UUID's 36.
    const std::vector<Case> cases = {
        {"kid with slash", [](HostAuthorization& a) { a.lease.kid = "relay/key"; }, none,
         "Host authorization kid is invalid."},
        {"kid with blank", [](HostAuthorization& a) { a.lease.kid = "relay key"; }, none,
         "Host authorization kid is invalid."},
        {"kid of 65 bytes", [](HostAuthorization& a) { a.lease.kid.assign(65, 'k'); }, none,
         "IPC string is invalid."},
        {"empty lease id", [](HostAuthorization& a) { a.lease.lease_id.clear(); }, none,
         "IPC string is invalid."},
        {"lease id of 37 bytes", [](HostAuthorization& a) { a.lease.lease_id += "0"; }, none,
         "IPC string is invalid."},
        {"extra byte", keep, [](Bytes& p) { p.push_back(0); },
         "IPC payload contains trailing bytes."},
        {"missing byte", keep, [](Bytes& p) { p.pop_back(); }, "IPC payload is truncated."},
        {"empty payload", keep, [](Bytes& p) { p.clear(); }, "IPC payload is truncated."},
        {"key of another device", [](HostAuthorization& a) { a.device_public_key[40] ^= 1; }, none,
         "Host authorization device key does not match its lease."},
        {"compressed key", [](HostAuthorization& a) { a.device_public_key[0] = 0x02; }, none,
         "Host authorization device key does not match its lease."},
        {"upper-case UUID", [](HostAuthorization& a) { a.lease.binding_id[0] = 'A'; }, none,
         "Authorization UUID is not canonical UUIDv4."},
        {"expired before issued",
         [](HostAuthorization& a) { a.lease.expires_at = a.lease.issued_at; }, none,
         "Host lease lifetime or protocol is invalid."},
        {"high-S lease signature", [](HostAuthorization& a) { a.lease.signature.fill(0xFF); }, none,
         "Host authorization lease signature is not canonical."},
    };
    // A fresh sample per case, so each case shows one refusal on its own.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostAuthorization authorization = sample_authorization();
        c.change(authorization);
        Bytes payload = raw_authorization(authorization);
        c.patch(payload);
        expect_invalid([&] { decode_host_authorization(payload); }, c.text);
    }

    // The agent's own writer refuses the same records before they reach the channel.
    HostAuthorization bad_kid = sample_authorization();
    // A slash in the kid stays within string limits, so only the kid rule can refuse it on encode.
    bad_kid.lease.kid = "relay/key";
    expect_invalid([&] { encode_host_authorization(bad_kid); },
                   "Host authorization kid is invalid.");
}

TEST(SigningRequests, HostProofRoundTripsAndIsValidated) {
    const HostProof proof = sample_proof();
    const Bytes payload = encode_host_proof_signing_request(proof);
    const HostProof decoded = decode_host_proof_signing_request(payload);
    EXPECT_EQ(authorization::host_proof_signing_input(decoded),
              authorization::host_proof_signing_input(proof));

    HostProof zero_generation = proof;
    zero_generation.agent_connection_generation = 0;
    expect_invalid([&] { encode_host_proof_signing_request(zero_generation); },
                   "Host proof generation is invalid.");

    Bytes trailing = payload;
    trailing.push_back(0);
    expect_invalid([&] { decode_host_proof_signing_request(trailing); },
                   "IPC payload contains trailing bytes.");

    // role is the first text, right after the 4-byte protocol.
    Bytes long_role = payload;
    // The u16 length of role sits at bytes 4 and 5; "host-cursor" is 11 bytes, so 12 reads one
    // byte past it.
    long_role[4] = 12;
    expect_invalid([&] { decode_host_proof_signing_request(long_role); }, "IPC string is invalid.");
    Bytes viewer_role = payload;
    // Overwrites all 11 bytes of the role, keeping its length, so the string still decodes and
    // only the role rule refuses it.
    std::memcpy(viewer_role.data() + 6, "viewer-curs", 11);
    expect_invalid([&] { decode_host_proof_signing_request(viewer_role); },
                   "Host proof role is invalid.");
}

TEST(SigningRequests, AgentChallengeCarriesTheRequestJsonThenTheChallenge) {
    const auto request = sample_request();
    const AgentChallenge challenge = sample_challenge();
    const Bytes payload = encode_agent_challenge_signing_request(request, challenge);

    const Bytes json = lease_protocol::encode_agent_challenge_request(request);
    // The challenge follows the JSON, so the payload must be longer than the 4-byte length plus
    // the JSON.
    ASSERT_GT(payload.size(), 4 + json.size());
    // The JSON's length as a little-endian u32 in the first four bytes.
    EXPECT_EQ(payload[0] | payload[1] << 8 | payload[2] << 16 | payload[3] << 24,
              static_cast<int>(json.size()));
    EXPECT_TRUE(std::equal(json.begin(), json.end(), payload.begin() + 4));

    const AgentChallengeSigningRequest decoded = decode_agent_challenge_signing_request(payload);
    EXPECT_EQ(lease_protocol::encode_agent_challenge_request(decoded.request), json);
    EXPECT_EQ(authorization::agent_challenge_signing_input(decoded.challenge),
              authorization::agent_challenge_signing_input(challenge));
}

TEST(SigningRequests, AgentChallengeRefusals) {
    const auto request = sample_request();
    const Bytes json = lease_protocol::encode_agent_challenge_request(request);
    // Builds a length prefix and the JSON with no challenge after it, so the prefix alone can be
    // made wrong.
    const auto with_length = [&json](std::uint32_t length) {
        Bytes out;
        protocol::append_u32_le(out, length);
        out.insert(out.end(), json.begin(), json.end());
        return out;
    };
    expect_invalid([&] { decode_agent_challenge_signing_request(with_length(0)); },
                   "IPC byte string is invalid.");
    // Lengths 0 and 16385 are both refused as byte strings, before the JSON is looked at.
    expect_invalid([&] { decode_agent_challenge_signing_request(with_length(16385)); },
                   "IPC byte string is invalid.");
    expect_invalid(
        [&] {
            decode_agent_challenge_signing_request(
                with_length(static_cast<std::uint32_t>(json.size())));
        },
        "Agent control signing challenge is missing.");

    Bytes trailing = encode_agent_challenge_signing_request(request, sample_challenge());
    trailing.push_back(1);
    expect_invalid([&] { decode_agent_challenge_signing_request(trailing); },
                   "IPC payload contains trailing bytes.");

    // The challenge's mask 2 no longer matches the 3 in the request's control lease.
    AgentChallenge bad_mask = sample_challenge();
    bad_mask.capability_mask = 2;
    expect_invalid([&] { encode_agent_challenge_signing_request(request, bad_mask); },
                   "Agent challenge fields are invalid.");

    // Valid JSON that no single channel message can carry.
    auto oversize = request;
    // 4000 bytes of kid still make valid JSON, but the whole payload then exceeds the 4076 bytes a
    // message may carry.
    oversize.control_lease.kid.assign(4000, 'k');
    expect_invalid([&] { encode_agent_challenge_signing_request(oversize, sample_challenge()); },
                   "Agent control signing request is too large.");
}

// A signature response is exactly 64 bytes; an s of all 0xFF bytes is not in canonical low-S form.
TEST(SigningRequests, SignatureResponses) {
    const P256Signature good = small_signature();
    EXPECT_EQ(decode_signature_response(good), good);
    expect_invalid([] { decode_signature_response(Bytes(63, 1)); },
                   "Agent authorization signature response is invalid.");
    expect_invalid([] { decode_signature_response(Bytes(65, 1)); },
                   "Agent authorization signature response is invalid.");
    expect_invalid([] { decode_signature_response(Bytes(64, 0xFF)); },
                   "Agent authorization signature response is not canonical.");
}

// --- Peer rule -------------------------------------------------------------------------------

TEST(PeerRule, RootOrTheProcessThatStartedUs) {
    struct Case {
        uid_t uid;
        pid_t peer;
        pid_t parent;
        bool allowed;
    };
    // Root's peer is allowed whatever its pid. Other uids need the peer pid to equal the parent
    // pid, and a match on pid 1 or pid 0 is still refused.
    const std::vector<Case> cases = {
        {0, 4242, 100, true}, {0, 1, 1, true},     {1000, 100, 100, true}, {1000, 4242, 100, false},
        {1000, 1, 1, false},  {1000, 0, 0, false}, {65534, 7, 8, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_allowed_peer(c.uid, c.peer, c.parent), c.allowed)
            << "uid " << c.uid << " peer " << c.peer << " parent " << c.parent;
    }
}

// --- Client against a fake agent -------------------------------------------------------------

// Answers each request on its own thread with what the handler returns; std::nullopt closes
// the agent's end instead of answering.
class FakeAgent {
  public:
    using Handler = std::function<std::optional<Bytes>(const Bytes& request)>;

    // descriptor_ is declared before thread_, so it is set before the thread starts reading it.
    // Each recv takes one whole seqpacket message, and 8192 bytes is twice the largest valid
    // message.
    FakeAgent(int descriptor, Handler handler)
        : descriptor_(descriptor), thread_([this, handler = std::move(handler)] {
              std::array<std::uint8_t, 8192> buffer{};
              for (;;) {
                  const ssize_t size = ::recv(descriptor_, buffer.data(), buffer.size(), 0);
                  // 0 means the client closed its end or the destructor shut the socket down; an
                  // error also ends the thread.
                  if (size <= 0) {
                      return;
                  }
                  const std::optional<Bytes> answer =
                      handler(Bytes(buffer.begin(), buffer.begin() + size));
                  if (!answer) {
                      ::shutdown(descriptor_, SHUT_RDWR);
                      return;
                  }
                  ::send(descriptor_, answer->data(), answer->size(), MSG_NOSIGNAL);
              }
          }) {}

    // shutdown wakes the thread's blocking recv, so join can return before the descriptor is
    // closed.
    ~FakeAgent() {
        ::shutdown(descriptor_, SHUT_RDWR);
        thread_.join();
        ::close(descriptor_);
    }

  private:
    int descriptor_;
    std::thread thread_;
};

class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int pair[2];
        // SOCK_SEQPACKET keeps message boundaries, which the client requires (see the descriptor
        // checks below).
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        // The peer of a socketpair made here is this process, standing in for our parent.
        client_.emplace(pair[0], ::getpid());
        agent_descriptor_ = pair[1];
    }

    void TearDown() override {
        client_.reset();  // closes our end first, so the agent sees the end of the channel
        agent_.reset();
        // A started FakeAgent closes the agent end itself; otherwise it is closed here, unless a
        // test already closed it and left -1.
        if (agent_descriptor_ >= 0 && !agent_started_) {
            ::close(agent_descriptor_);
        }
    }

    void serve(FakeAgent::Handler handler) {
        // Called at most once per test; the agent owns agent_descriptor_ from here on.
        agent_.emplace(agent_descriptor_, std::move(handler));
        agent_started_ = true;
    }

    // An agent that decodes each request and answers with what reply makes of it.
    void answer_with(std::function<Bytes(const Message& request)> reply) {
        // Each raw request is decoded first, so reply sees the operation, request id and payload.
        serve([reply = std::move(reply)](const Bytes& raw) -> std::optional<Bytes> {
            return reply(decode_ipc_message(raw));
        });
    }

    std::optional<Client> client_;
    std::optional<FakeAgent> agent_;
    int agent_descriptor_ = -1;
    bool agent_started_ = false;
};

// An error answer for `request`: the error_response operation with the request's id and a 4-byte
// little-endian status as its payload.
Bytes status_answer(const Message& request, std::uint32_t status) {
    Bytes payload;
    protocol::append_u32_le(payload, status);
    return encode_ipc_message(Operation::error_response, request.request_id, payload);
}

// The fake decodes each signing request, so a payload the client altered would fail inside the
// agent rather than pass unnoticed.
TEST_F(ClientTest, EachOperationReachesTheAgentAndReturnsItsAnswer) {
    std::vector<Message> seen;
    const HostAuthorization authorization = sample_authorization();
    const P256Signature signature = small_signature();
    answer_with([&](const Message& request) {
        seen.push_back(request);
        Bytes payload;
        switch (request.operation) {
            case Operation::host_authorization:
                payload = encode_host_authorization(authorization);
                break;
            case Operation::sign_host_proof:
                decode_host_proof_signing_request(request.payload);
                payload.assign(signature.begin(), signature.end());
                break;
            default:
                decode_agent_challenge_signing_request(request.payload);
                payload.assign(signature.begin(), signature.end());
                break;
        }
        return encode_ipc_message(request.operation, request.request_id, payload);
    });

    const HostAuthorization fetched =
        decode_host_authorization(client_->request(Operation::host_authorization, {}));
    EXPECT_EQ(fetched.device_public_key, authorization.device_public_key);
    EXPECT_EQ(fetched.lease.kid, authorization.lease.kid);

    const Bytes proof_request = encode_host_proof_signing_request(sample_proof());
    EXPECT_EQ(
        decode_signature_response(client_->request(Operation::sign_host_proof, proof_request)),
        small_signature());

    const Bytes challenge_request =
        encode_agent_challenge_signing_request(sample_request(), sample_challenge());
    EXPECT_EQ(decode_signature_response(
                  client_->request(Operation::sign_agent_challenge, challenge_request)),
              small_signature());

    ASSERT_EQ(seen.size(), 3U);
    EXPECT_EQ(seen[0].operation, Operation::host_authorization);
    EXPECT_TRUE(seen[0].payload.empty());
    EXPECT_EQ(seen[1].payload, proof_request);
    EXPECT_EQ(seen[2].payload, challenge_request);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Request ids start at 1 and rise by one per request on the same client.
        EXPECT_EQ(seen[i].request_id, i + 1);
    }
}

TEST_F(ClientTest, ErrorStatusesKeepTheirMeaning) {
    // One status per request, taken in order: 1, then 2, then 3, 7 and 0.
    std::vector<std::uint32_t> statuses = {1, 2, 3, 7, 0};
    std::size_t next = 0;
    answer_with([&](const Message& request) { return status_answer(request, statuses[next++]); });

    // A lease problem must stay distinguishable from a rejected request, although both are
    // logic errors.
    try {
        client_->request(Operation::host_authorization, {});
        ADD_FAILURE() << "status 1 accepted";
    } catch (const std::invalid_argument&) {
        ADD_FAILURE() << "status 1 reported as a rejected request";
    } catch (const HostLeaseUnavailable& error) {
        EXPECT_STREQ(error.what(), "Agent HostLease is unavailable or expired.");
    }
    expect_invalid([&] { client_->request(Operation::sign_host_proof, Bytes{1}); },
                   "Agent authorization IPC request was rejected.");
    // Statuses 3, 7 and 0 must give std::runtime_error; the logic_error handler comes first so
    // that any logic error fails the case.
    for (int i = 0; i < 3; ++i) {
        try {
            client_->request(Operation::sign_host_proof, Bytes{1});
            ADD_FAILURE() << "error status accepted";
        } catch (const std::logic_error& error) {
            ADD_FAILURE() << "unexpected logic error: " << error.what();
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Agent authorization IPC operation failed.");
        }
    }
}

TEST_F(ClientTest, MisbehavingAnswersAreRefused) {
    struct Case {
        const char* name;
        std::function<Bytes(const Message&)> reply;
        const char* text;
    };
    // Sends an error answer whose status payload has any length, which status_answer cannot do.
    const auto raw_error = [](const Message& request, Bytes payload) {
        return encode_ipc_message(Operation::error_response, request.request_id, payload);
    };
    const std::vector<Case> cases = {
        {"status of 5 bytes",
         [&](const Message& r) {
             // One byte past the 4-byte status is refused as trailing; three bytes, in the next
             // case, as truncated.
             return raw_error(r, Bytes{1, 0, 0, 0, 0});
         },
         "IPC payload contains trailing bytes."},
        {"status of 3 bytes",
         [&](const Message& r) {
             return raw_error(r, Bytes{1, 0, 0});
         },
         "IPC payload is truncated."},
        {"other request id",
         [](const Message& r) { return encode_ipc_message(r.operation, r.request_id + 1, {}); },
         "Agent authorization IPC response is out of sequence."},
        {"other operation",
         [](const Message& r) {
             return encode_ipc_message(Operation::sign_agent_challenge, r.request_id, {});
         },
         "Agent authorization IPC response operation is invalid."},
        {"request id 0",
         [](const Message& r) {
             Bytes m = encode_ipc_message(r.operation, r.request_id, {});
             std::fill(m.begin() + 8, m.begin() + 16, 0);
             return m;
         },
         "Agent authorization IPC payload length is invalid."},
        {"truncated answer",
         [](const Message& r) {
             Bytes m = encode_ipc_message(r.operation, r.request_id, Bytes(64, 1));
             m.resize(m.size() - 10);
             return m;
         },
         "Agent authorization IPC payload length is invalid."},
        {"oversize answer",
         [](const Message& r) {
             Bytes m = encode_ipc_message(r.operation, r.request_id, Bytes(4076, 1));
             m.push_back(0);
             return m;
         },
         "Agent authorization IPC message size is invalid."},
        {"19-byte answer", [](const Message&) { return Bytes(19, 0); },
         "Agent authorization IPC message size is invalid."},
        {"bad magic",
         [](const Message& r) {
             Bytes m = encode_ipc_message(r.operation, r.request_id, {});
             m[0] = 'X';
             return m;
         },
         "Agent authorization IPC message header is invalid."},
    };
    // The agent thread reads `current` while this loop advances it; each request waits for its
    // answer before the loop moves on, so the handler answers with the case under test.
    std::size_t current = 0;
    answer_with([&](const Message& request) { return cases[current].reply(request); });
    for (; current < cases.size(); ++current) {
        SCOPED_TRACE(cases[current].name);
        try {
            client_->request(Operation::sign_host_proof, Bytes{9});
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), cases[current].text);
        }
    }
}

// Passes only on std::runtime_error with the closed-channel text.
void expect_closed(Client& client) {
    try {
        client.request(Operation::host_authorization, {});
        ADD_FAILURE() << "request on a closed channel succeeded";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Agent authorization IPC channel closed.");
    }
}

TEST_F(ClientTest, AgentClosingAfterTheRequestIsAClosedChannel) {
    // The agent closes its end on receiving the first request instead of answering.
    serve([](const Bytes&) { return std::nullopt; });
    expect_closed(*client_);
    // Nothing is repaired: the next request fails the same way.
    expect_closed(*client_);
}

TEST_F(ClientTest, AgentGoneBeforeTheRequestIsAClosedChannel) {
    ::close(agent_descriptor_);
    agent_descriptor_ = -1;
    expect_closed(*client_);
}

TEST_F(ClientTest, ConcurrentRequestsGetTheirOwnAnswers) {
    // Echo the payload back; crossed answers would show up as a foreign payload or id.
    answer_with([](const Message& request) {
        return encode_ipc_message(request.operation, request.request_id, request.payload);
    });
    // 4 threads of 50 rounds; payload (t, i) differs for each of the 200 requests, so an answer
    // handed to the wrong caller would not equal its payload.
    constexpr int threads = 4;
    constexpr int rounds = 50;
    std::vector<std::thread> workers;
    std::array<int, threads> mismatches{};
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                const Bytes payload = {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i)};
                if (client_->request(Operation::sign_host_proof, payload) != payload) {
                    ++mismatches[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    for (int count : mismatches) {
        EXPECT_EQ(count, 0);
    }
}

// --- Descriptor checks -----------------------------------------------------------------------

TEST(ClientDescriptor, OnlyASeqpacketUnixSocketIsAccepted) {
    // A negative descriptor, a pipe and a stream socket are all refused; the test closes the ends
    // afterwards.
    const char* text = "Inherited Agent authorization IPC handle is invalid.";
    expect_invalid([] { Client client(-1, ::getpid()); }, text);

    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    expect_invalid([&] { Client client(pipe_ends[0], ::getpid()); }, text);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);

    int stream[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, stream), 0);
    expect_invalid([&] { Client client(stream[0], ::getpid()); }, text);
    ::close(stream[0]);
    ::close(stream[1]);
}

// Receives a seqpacket socket whose peer end was made by a child process running as an
// unprivileged user. Returns -1 (and skips) when the child cannot become one.
int socket_from_unprivileged_child(pid_t& child) {
    // A datagram pair used only to pass the child's socket back to this process.
    int carrier[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, carrier) != 0) {
        return -1;
    }
    // In the child, only root can switch ids; it becomes uid and gid 65534, and a non-root child
    // keeps its ids.
    child = ::fork();
    if (child == 0) {
        ::close(carrier[0]);
        char ok = 1;
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ok = 0;
        }
        int pair[2] = {-1, -1};
        if (ok == 1 && ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) {
            ok = 0;
        }
        // One data byte tells the parent whether the child succeeded; the descriptor is attached
        // only when it did.
        iovec io{&ok, 1};
        // The control buffer is aligned for cmsghdr so that CMSG_FIRSTHDR and CMSG_DATA may be
        // used on it.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        if (ok == 1) {
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &pair[0], sizeof(int));
        }
        // _exit leaves the forked child without running the parent's exit handlers or test
        // framework teardown.
        _exit(::sendmsg(carrier[1], &message, 0) == 1 ? 0 : 1);
    }
    ::close(carrier[1]);
    char ok = 0;
    iovec io{&ok, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    int received = -1;
    // Takes the descriptor only when the one data byte arrived, reports success, and came with an
    // SCM_RIGHTS header.
    if (::recvmsg(carrier[0], &message, 0) == 1 && ok == 1) {
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        if (header != nullptr && header->cmsg_type == SCM_RIGHTS) {
            std::memcpy(&received, CMSG_DATA(header), sizeof(int));
        }
    }
    ::close(carrier[0]);
    // -1 on any failure along the way.
    return received;
}

TEST(ClientDescriptor, PeerMustBeRootOrOurParent) {
    pid_t child = -1;
    const int descriptor = socket_from_unprivileged_child(child);
    // The child is reaped before the skip check, whether or not a descriptor came back.
    int status = 0;
    ::waitpid(child, &status, 0);
    if (descriptor < 0) {
        GTEST_SKIP() << "could not make a socket owned by an unprivileged process";
    }
    // The child made the socket, so it is neither root nor, to us, our parent ...
    expect_invalid([&] { Client client(descriptor, ::getppid()); },
                   "Inherited Agent authorization IPC handle is invalid.");
    // ... unless it is the process that started us.
    EXPECT_NO_THROW(Client client(descriptor, child));
}

}  // namespace
}  // namespace brenmarlow::agent_authorization_ipc
