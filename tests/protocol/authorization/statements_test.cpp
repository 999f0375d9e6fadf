/*
 * Tests the authorization statement encoders and signature checks. Each sample_* builder fills one
 * record with fixed UUIDs and counting byte runs: host lease, control lease, host proof, agent
 * challenge or control proof. The tests compare each record's signing input and SHA-256 digest
 * against hand-assembled hex, byte counts and refusal sentences. The capability tests pin which
 * masks are valid and which bit each message type needs. The signature tests build edge-case r||s
 * values from the curve order with small big-endian helpers. A TestKey made by OpenSSL signs a
 * real digest, so verify_p256_signature can be checked against tampered digests, signatures and
 * keys.
 */
#include "protocol/authorization/statements.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/crypto/crypto.h"
#include "protocol/crypto/encoding.h"

namespace brenmarlow::authorization {
namespace {

// Each id is a lower-case canonical UUIDv4. The encoders write it as 16 raw bytes, which is why
// the expected hex below shows the same digits without the dashes.
constexpr char lease_uuid[] = "0123abcd-4567-489a-bcde-f0123456789a";
constexpr char account_uuid[] = "2b7e1516-28ae-4d2a-86f7-15880931e1a0";
constexpr char device_uuid[] = "3c4fcf09-8f3c-4a2b-9d7e-e5a1b0c2d3f4";
constexpr char binding_uuid[] = "44a1b2c3-d4e5-46f7-a8b9-cadbecfd0e1f";
constexpr char relay_uuid[] = "5f6e7d8c-9bab-4cdd-beef-0a1b2c3d4e5f";
constexpr char connection_uuid[] = "6a7b8c9d-0e1f-4a2b-8c3d-4e5f60718293";
constexpr char control_uuid[] = "7e8d9cab-bacd-4e0f-9a1b-2c3d4e5f6071";
constexpr char session_uuid[] = "8f9eadbc-cbda-4f10-ab2c-3d4e5f607182";
// The eight bytes are all different, so a byte-order mistake in the 64-bit field would show in the
// expected hex as something other than 0102030405060708.
constexpr std::uint64_t generation = 0x0102030405060708ULL;

// 32 bytes counting up from base, so that a swapped or shifted field changes every digest.
Bytes32 counting(std::uint8_t base) {
    Bytes32 out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The cast wraps modulo 256, though no base used here overflows: the highest, 0xE0, ends
        // at 0xE0 + 31 = 0xFF.
        out[i] = static_cast<std::uint8_t>(base + i);
    }
    return out;
}

// This has the shape of an uncompressed SEC1 key: prefix 0x04, then X in bytes 1..32 and Y in
// bytes 33..64. The coordinates are counting runs, not a computed curve point; the refusal table
// only changes the prefix.
P256PublicKey sample_key() {
    P256PublicKey key{};
    key[0] = 0x04;
    const Bytes32 x = counting(0x10);
    const Bytes32 y = counting(0x60);
    std::copy(x.begin(), x.end(), key.begin() + 1);
    std::copy(y.begin(), y.end(), key.begin() + 33);
    return key;
}

HostLease sample_host_lease() {
    HostLease lease;
    lease.kid = "relay-key.2024_a";
    lease.lease_id = lease_uuid;
    lease.account_id = account_uuid;
    lease.device_id = device_uuid;
    lease.binding_id = binding_uuid;
    lease.device_pubkey_sha256 = counting(0x20);
    lease.relay_instance_id = relay_uuid;
    // expires_at - issued_at is 3600, so the lifetime check passes; the refusal cases move one
    // bound onto or past the other.
    lease.issued_at = 1700000000;
    lease.expires_at = 1700003600;
    return lease;
}

ControlLease sample_control_lease() {
    ControlLease lease;
    lease.kid = "relay-key.2024_a";
    lease.lease_id = control_uuid;
    lease.account_id = account_uuid;
    lease.device_id = device_uuid;
    lease.binding_id = binding_uuid;
    lease.active_session_id = session_uuid;
    lease.session_generation = generation;
    lease.control_ephemeral_public_key = sample_key();
    // 31 is one of the masks CapabilityMasks accepts; the refusal cases use 0 and 33.
    lease.capability_mask = 31;
    lease.relay_instance_id = relay_uuid;
    lease.issued_at = 1700000000;
    lease.expires_at = 1700003600;
    return lease;
}

HostProof sample_host_proof() {
    HostProof proof;
    proof.role = "host";
    proof.device_id = device_uuid;
    proof.binding_id = binding_uuid;
    proof.host_lease_id = lease_uuid;
    proof.relay_instance_id = relay_uuid;
    proof.relay_connection_id = connection_uuid;
    proof.agent_connection_generation = generation;
    // The two nonces are distinct counting runs, 0x00.. and 0x40... Swapping them would change the
    // last 64 bytes of the input and so the digest.
    proof.relay_nonce = counting(0x00);
    proof.agent_nonce = counting(0x40);
    return proof;
}

AgentChallenge sample_agent_challenge() {
    AgentChallenge challenge;
    challenge.control_lease_id = control_uuid;
    challenge.host_lease_id = lease_uuid;
    challenge.device_id = device_uuid;
    challenge.binding_id = binding_uuid;
    challenge.relay_instance_id = relay_uuid;
    challenge.relay_connection_id = connection_uuid;
    challenge.agent_connection_generation = generation;
    challenge.capability_mask = 3;
    challenge.control_nonce = counting(0x80);
    // agent_nonce is the same 0x40 run as in the host proof, so both statements carry the same
    // agent nonce.
    challenge.agent_nonce = counting(0x40);
    challenge.challenge = counting(0xC0);
    return challenge;
}

// The builder copies every shared field from the sample challenge, so the proof matches it field
// for field. agent_challenge_sha256 is a separate counting run, not the challenge's computed
// digest.
ControlProof sample_control_proof() {
    const AgentChallenge challenge = sample_agent_challenge();
    ControlProof proof;
    proof.control_lease_id = challenge.control_lease_id;
    proof.host_lease_id = challenge.host_lease_id;
    proof.device_id = challenge.device_id;
    proof.binding_id = challenge.binding_id;
    proof.relay_instance_id = challenge.relay_instance_id;
    proof.relay_connection_id = challenge.relay_connection_id;
    proof.agent_connection_generation = challenge.agent_connection_generation;
    proof.capability_mask = challenge.capability_mask;
    proof.control_nonce = challenge.control_nonce;
    proof.agent_nonce = challenge.agent_nonce;
    proof.challenge = challenge.challenge;
    proof.agent_challenge_sha256 = counting(0xE0);
    return proof;
}

std::string hex(ByteView bytes) { return protocol::to_hex(bytes); }

// The expected bytes and digests below were assembled by hand from the field layout, outside
// this code base.
TEST(SigningInputs, HostProofBytesFollowTheLayout) {
    // Strings are a 2-byte big-endian length followed by their bytes (0004, then the four role
    // bytes). UUIDs are 16 raw bytes. The protocol takes 4 bytes and the generation 8, both
    // big-endian. The two nonces follow as raw 32-byte runs.
    EXPECT_EQ(hex(host_proof_signing_input(sample_host_proof())),
              "00174272656e6d61726c6f772f486f737450726f6f662f7631"  // tag
              "00000001"                                            // protocol
              "0004686f7374"                                        // role "host"
              "3c4fcf098f3c4a2b9d7ee5a1b0c2d3f4"                    // device_id
              "44a1b2c3d4e546f7a8b9cadbecfd0e1f"                    // binding_id
              "0123abcd4567489abcdef0123456789a"                    // host_lease_id
              "5f6e7d8c9bab4cddbeef0a1b2c3d4e5f"                    // relay_instance_id
              "6a7b8c9d0e1f4a2b8c3d4e5f60718293"                    // relay_connection_id
              "0102030405060708"                                    // generation
              "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
              "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f");
    // The digest is pinned separately from the input, so a change in how the digest is taken fails
    // here even if the input bytes still match.
    EXPECT_EQ(hex(host_proof_digest(sample_host_proof())),
              "f75b3c94ced4c6986f59b4d040e6295cc147b7e8540087d22055dcaf0827c9a2");
}

// Host and control leases are hashed through signing_input_digest over their signing input, while
// the other three records have their own digest functions.
TEST(SigningInputs, DigestsMatchIndependentVectors) {
    EXPECT_EQ(hex(signing_input_digest(host_lease_signing_input(sample_host_lease()))),
              "cf69c373128a884ba313c86291c0ecf7354a0cb20e50953201f816d9955d9131");
    EXPECT_EQ(hex(signing_input_digest(control_lease_signing_input(sample_control_lease()))),
              "8e0e8c4db61e096d4b2536b65230f5cdabf1fd61d4f959306910adf4d36937d8");
    EXPECT_EQ(hex(agent_challenge_digest(sample_agent_challenge())),
              "41ea6d480aaa0aa4efdb310b8a889e175049360907faf6a107c83b6a813d9027");
    EXPECT_EQ(hex(control_proof_digest(sample_control_proof())),
              "2bff210ce9b4b95c2b829d6fa3f15150031e753db182e4655bb39d9326f8bb1a");
}

TEST(SigningInputs, SizesFollowTheLayout) {
    HostLease host_lease = sample_host_lease();
    host_lease.kid = "k";
    // A one-byte kid gives a 164-byte host lease input.
    EXPECT_EQ(host_lease_signing_input(host_lease).size(), 164U);
    ControlLease control_lease = sample_control_lease();
    // A 300-byte kid is well inside the 65535-byte limit refused below, so it must be encoded, not
    // rejected.
    control_lease.kid = std::string(300, 'k');
    EXPECT_EQ(control_lease_signing_input(control_lease).size(), 535U);

    HostProof cursor = sample_host_proof();
    cursor.role = "host-cursor";
    // 187 is 25 for the tag with its prefix, plus 4 for the protocol, 6 for the role ("host" plus
    // its 2-byte prefix), 5 × 16 for the UUIDs, 8 for the generation and 2 × 32 for the nonces.
    // The 11-byte role "host-cursor" adds 7, giving 194.
    EXPECT_EQ(host_proof_signing_input(sample_host_proof()).size(), 187U);
    EXPECT_EQ(host_proof_signing_input(cursor).size(), 194U);
    EXPECT_EQ(agent_challenge_signing_input(sample_agent_challenge()).size(), 242U);
    EXPECT_EQ(control_proof_signing_input(sample_control_proof()).size(), 272U);
}

TEST(SigningInputs, SignatureIsNotPartOfTheInput) {
    HostLease lease = sample_host_lease();
    const Bytes unsigned_input = host_lease_signing_input(lease);
    // The signature is filled only after the first encoding. Equal inputs show the encoder leaves
    // the signature out, which is what lets the signature be computed over that input.
    lease.signature.fill(0xAB);
    EXPECT_EQ(host_lease_signing_input(lease), unsigned_input);
}

// Holds one refusal case: a label for SCOPED_TRACE, a deferred encode call and the exact what()
// text expected.
struct Refusal {
    const char* name;
    std::function<void()> encode;
    const char* text;
};

// Applies change to a copy of the record at once, while the case table is built, and returns a
// call that encodes the changed copy later. Encoding errors therefore surface only inside the try
// block of the loop below, not while the list is built.
template <typename Record>
std::function<void()> with(Record record, std::function<void(Record&)> change,
                           Bytes (*encode)(const Record&)) {
    change(record);
    return [record, encode] { encode(record); };
}

TEST(SigningInputs, RefuseBrokenFieldsWithTheirSentence) {
    using HL = HostLease;
    using CL = ControlLease;
    using HP = HostProof;
    using AC = AgentChallenge;
    using CP = ControlProof;
    // Each helper starts from the matching sample record, so a case states only the fields it
    // breaks.
    const auto hl = [](std::function<void(HL&)> f) {
        return with<HL>(sample_host_lease(), std::move(f), host_lease_signing_input);
    };
    const auto cl = [](std::function<void(CL&)> f) {
        return with<CL>(sample_control_lease(), std::move(f), control_lease_signing_input);
    };
    const auto hp = [](std::function<void(HP&)> f) {
        return with<HP>(sample_host_proof(), std::move(f), host_proof_signing_input);
    };
    const auto ac = [](std::function<void(AC&)> f) {
        return with<AC>(sample_agent_challenge(), std::move(f), agent_challenge_signing_input);
    };
    const auto cp = [](std::function<void(CP&)> f) {
        return with<CP>(sample_control_proof(), std::move(f), control_proof_signing_input);
    };
    // The table covers, per record, the protocol version and the string rules: non-empty, valid
    // UTF-8 and at most 65535 bytes. It also covers the lower-case version-4 UUID form, the key
    // prefix and the numeric ranges. Cases that break two rules pin which sentence wins.
    const std::vector<Refusal> cases = {
        {"host lease protocol 2", hl([](HL& l) { l.protocol = 2; }),
         "Unsupported authorization protocol version."},
        {"empty kid", hl([](HL& l) { l.kid.clear(); }),
         "Authorization string is invalid UTF-8 or empty."},
        {"overlong UTF-8 kid", hl([](HL& l) { l.kid = "\xC0\xAF"; }),
         "Authorization string is invalid UTF-8 or empty."},
        {"kid above 65535 bytes", hl([](HL& l) { l.kid.assign(65536, 'k'); }),
         "Authorization string is too long."},
        {"upper-case UUID",
         hl([](HL& l) { l.account_id = "2B7E1516-28AE-4D2A-86F7-15880931E1A0"; }),
         "Authorization UUID is not canonical UUIDv4."},
        {"UUID version 1", hl([](HL& l) { l.device_id = "3c4fcf09-8f3c-1a2b-9d7e-e5a1b0c2d3f4"; }),
         "Authorization UUID is not canonical UUIDv4."},
        {"empty relay instance", hl([](HL& l) { l.relay_instance_id.clear(); }),
         "Authorization UUID is not canonical UUIDv4."},
        {"issued equals expires", hl([](HL& l) { l.issued_at = l.expires_at; }),
         "Host lease lifetime or protocol is invalid."},
        {"min agent protocol 0", hl([](HL& l) { l.min_agent_protocol = 0; }),
         "Host lease lifetime or protocol is invalid."},
        // A host lease reports its fields in encoding order: the UUID before the lifetime.
        {"bad UUID and lifetime", hl([](HL& l) {
             // binding_id fails the UUID rule and expires_at = 0 fails the lifetime rule; only the
             // UUID sentence is expected.
             l.binding_id = "x";
             l.expires_at = 0;
         }),
         "Authorization UUID is not canonical UUIDv4."},

        {"control lease protocol 0", cl([](CL& l) { l.protocol = 0; }),
         "Unsupported authorization protocol version."},
        {"compressed ephemeral key", cl([](CL& l) { l.control_ephemeral_public_key[0] = 0x02; }),
         "Authorization public key must be uncompressed P-256 SEC1."},
        {"session generation 0", cl([](CL& l) { l.session_generation = 0; }),
         "Control lease fields are invalid."},
        {"capability mask 0", cl([](CL& l) { l.capability_mask = 0; }),
         "Control lease fields are invalid."},
        {"capability mask 32", cl([](CL& l) { l.capability_mask = 33; }),
         "Control lease fields are invalid."},
        {"issued after expires", cl([](CL& l) { l.issued_at = l.expires_at + 1; }),
         "Control lease fields are invalid."},
        {"min control protocol 0", cl([](CL& l) { l.min_control_protocol = 0; }),
         "Control lease fields are invalid."},
        {"control min agent protocol 0", cl([](CL& l) { l.min_agent_protocol = 0; }),
         "Control lease fields are invalid."},
        // The other statements test their numbers before any text.
        {"control numbers before UUID", cl([](CL& l) {
             // The lease id is also bad, yet the zero session_generation is what gets reported.
             l.lease_id = "bad";
             l.session_generation = 0;
         }),
         "Control lease fields are invalid."},
        {"control kid empty", cl([](CL& l) { l.kid.clear(); }),
         "Authorization string is invalid UTF-8 or empty."},

        {"host proof protocol 2", hp([](HP& p) { p.protocol = 2; }),
         "Unsupported authorization protocol version."},
        {"role viewer", hp([](HP& p) { p.role = "viewer"; }), "Host proof role is invalid."},
        {"role empty", hp([](HP& p) { p.role.clear(); }), "Host proof role is invalid."},
        {"host proof generation 0", hp([](HP& p) { p.agent_connection_generation = 0; }),
         "Host proof generation is invalid."},
        {"host proof generation before UUID", hp([](HP& p) {
             // Both the connection id (empty) and the generation (zero) are broken; the generation
             // sentence wins.
             p.relay_connection_id = "";
             p.agent_connection_generation = 0;
         }),
         "Host proof generation is invalid."},
        {"host proof braced UUID",
         hp([](HP& p) { p.relay_connection_id = "{6a7b8c9d-0e1f-4a2b-8c3d-4e5f6071829}"; }),
         "Authorization UUID is not canonical UUIDv4."},

        {"challenge protocol 2", ac([](AC& c) { c.protocol = 2; }),
         "Unsupported authorization protocol version."},
        {"challenge generation 0", ac([](AC& c) { c.agent_connection_generation = 0; }),
         "Agent challenge fields are invalid."},
        {"challenge mask 2", ac([](AC& c) { c.capability_mask = 2; }),
         "Agent challenge fields are invalid."},
        {"challenge variant c", ac([](AC& c) { c.host_lease_id[19] = 'c'; }),
         "Authorization UUID is not canonical UUIDv4."},

        {"control proof protocol 2", cp([](CP& p) { p.protocol = 2; }),
         "Unsupported authorization protocol version."},
        {"control proof generation 0", cp([](CP& p) { p.agent_connection_generation = 0; }),
         "Control proof fields are invalid."},
        {"control proof mask 32", cp([](CP& p) { p.capability_mask = 32; }),
         "Control proof fields are invalid."},
        {"control proof bad UUID", cp([](CP& p) { p.device_id.pop_back(); }),
         "Authorization UUID is not canonical UUIDv4."},
    };
    // A case that encodes without throwing is flagged by ADD_FAILURE. Any exception other than
    // invalid_argument escapes the catch, and gtest records the test as failed.
    for (const Refusal& refusal : cases) {
        SCOPED_TRACE(refusal.name);
        try {
            refusal.encode();
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), refusal.text);
        }
    }
}

TEST(SigningInputs, SignedChallengeHashBindsTheSignature) {
    AgentChallenge challenge = sample_agent_challenge();
    // The signature is set to a known fill so that the bound hash covers known bytes.
    challenge.signature.fill(0x11);
    const Bytes32 digest = agent_challenge_digest(challenge);
    const Bytes32 bound = signed_agent_challenge_sha256(challenge);

    // The bound hash must equal SHA-256 over the signing input with the 64 signature bytes
    // appended, built here by hand.
    Bytes input = agent_challenge_signing_input(challenge);
    input.insert(input.end(), challenge.signature.begin(), challenge.signature.end());
    EXPECT_EQ(hex(bound), hex(protocol::sha256(input)));

    // Flipping the last signature bit must leave the unsigned digest unchanged but change the
    // bound hash. Only the bound hash depends on the signature.
    challenge.signature[63] ^= 0x01;
    EXPECT_EQ(agent_challenge_digest(challenge), digest);
    EXPECT_NE(signed_agent_challenge_sha256(challenge), bound);
}

TEST(CapabilityMasks, ValidityAndMessageBits) {
    // Every accepted mask has bit 0 set and is at most 31. Every refused mask either lacks bit 0
    // or exceeds 31, the all-ones value included.
    for (std::uint64_t mask : {1ULL, 3ULL, 17ULL, 31ULL}) {
        EXPECT_TRUE(is_valid_capability_mask(mask)) << mask;
    }
    for (std::uint64_t mask : {0ULL, 2ULL, 30ULL, 32ULL, 33ULL, 0xFFFFFFFFFFFFFFFFULL}) {
        EXPECT_FALSE(is_valid_capability_mask(mask)) << mask;
    }

    // Each message type maps to the capability bit it needs, or to 0 when it needs none. Types 0
    // and 999 also give 0.
    const std::vector<std::pair<std::uint16_t, std::uint64_t>> bits = {
        {1, 0},  {2, 0},  {3, 2},   {4, 8},  {5, 0},  {6, 0},  {7, 4},  {8, 4},
        {9, 4},  {10, 4}, {11, 0},  {12, 0}, {13, 2}, {14, 0}, {15, 0}, {16, 1},
        {17, 1}, {18, 1}, {19, 16}, {20, 0}, {25, 0}, {27, 0}, {0, 0},  {999, 0}};
    for (const auto& [type, bit] : bits) {
        EXPECT_EQ(message_capability(type), bit) << "type " << type;
    }
}

// --- Signatures ---------------------------------------------------------------------------

Bytes32 from_hex32(const char* text) {
    // Callers pass exactly 64 hex digits. The copy does not check the length, so a longer result
    // would run past out and a shorter one would leave trailing zeros.
    const Bytes bytes = protocol::from_hex(text);
    Bytes32 out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// This is n, the P-256 group order; the cases below refuse r or s equal to 0, n or n + 1.
const Bytes32 order =
    from_hex32("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
// This is (n - 1) / 2, the largest canonical s: the case table accepts s = half_order and refuses
// half_order + 1.
const Bytes32 half_order =
    from_hex32("7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a8");

// value +/- delta on 32-byte big-endian numbers (no overflow in these tests).
Bytes32 add(Bytes32 value, int delta) {
    int carry = delta;
    // The loop walks from the last, least significant byte and stops once the carry is zero. For a
    // negative delta the sum drops below zero; the mask keeps its low byte and the shift yields a
    // carry of -1, which borrows from the next byte. For example, add(order, -1) only touches the
    // last byte: 0x51 - 1 = 0x50.
    for (std::size_t i = value.size(); i-- > 0 && carry != 0;) {
        const int sum = value[i] + carry;
        value[i] = static_cast<std::uint8_t>(sum & 0xFF);
        carry = sum >> 8;
    }
    return value;
}

// Computes n - value byte by byte from the end, with a borrow. Applied to a high s, this gives its
// low twin n - s. For value = 1, the last byte becomes 0x51 - 1 = 0x50 with no borrow.
Bytes32 order_minus(const Bytes32& value) {
    Bytes32 out{};
    int borrow = 0;
    for (std::size_t i = out.size(); i-- > 0;) {
        int difference = order[i] - value[i] - borrow;
        borrow = difference < 0 ? 1 : 0;
        out[i] = static_cast<std::uint8_t>(difference + 256 * borrow);
    }
    return out;
}

// r fills bytes 0..31 and s bytes 32..63, the r||s layout that is_canonical_signature and
// verify_p256_signature take.
P256Signature join(const Bytes32& r, const Bytes32& s) {
    P256Signature signature{};
    std::copy(r.begin(), r.end(), signature.begin());
    std::copy(s.begin(), s.end(), signature.begin() + 32);
    return signature;
}

// Offset 0 returns r and offset 32 returns s.
Bytes32 half_of(const P256Signature& signature, std::size_t offset) {
    Bytes32 out{};
    std::copy(signature.begin() + static_cast<std::ptrdiff_t>(offset),
              signature.begin() + static_cast<std::ptrdiff_t>(offset) + 32, out.begin());
    return out;
}

TEST(CanonicalSignature, BoundsOfRAndS) {
    const Bytes32 one = add(Bytes32{}, 1);
    const Bytes32 zero{};
    struct Case {
        const char* name;
        P256Signature signature;
        bool canonical;
    };
    // Each case moves one bound: s at and just past half_order, r just below n, and r or s at 0, n
    // or n + 1.
    const std::vector<Case> cases = {
        {"s = half", join(one, half_order), true},
        {"s = 1, r = n - 1", join(add(order, -1), one), true},
        {"s = half + 1", join(one, add(half_order, 1)), false},
        {"r = 0", join(zero, one), false},
        {"s = 0", join(one, zero), false},
        {"r = n", join(order, one), false},
        {"s = n", join(one, order), false},
        {"r = n + 1", join(add(order, 1), one), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_canonical_signature(c.signature), c.canonical) << c.name;
    }
    // The check takes any byte span, and one byte short of 64 is refused.
    const Bytes short_signature(63, 1);
    EXPECT_FALSE(is_canonical_signature(short_signature));
}

// Lets unique_ptr free the OpenSSL key with EVP_PKEY_free.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// A P-256 key made by OpenSSL, signing digests into low-S r||s.
class TestKey {
  public:
    // EVP_EC_gen returns null on failure, and the constructor throws rather than leave a test
    // without a key.
    TestKey() : key_(EVP_EC_gen("P-256")) {
        if (!key_) {
            throw std::runtime_error("key generation failed");
        }
    }

    P256PublicKey public_key() const {
        P256PublicKey out{};
        std::size_t length = 0;
        // Any length other than the 65-byte uncompressed form is treated as an export failure.
        if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, out.data(),
                                            out.size(), &length) != 1 ||
            length != out.size()) {
            throw std::runtime_error("public key export failed");
        }
        return out;
    }

    P256Signature sign(const Bytes32& digest) const {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr), EVP_PKEY_CTX_free);
        std::size_t length = 0;
        // On an EC key, EVP_PKEY_sign signs the 32 bytes as given, without hashing them again. The
        // first call, with a null buffer, only reports the largest DER length.
        if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
            EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) != 1) {
            throw std::runtime_error("sign setup failed");
        }
        Bytes der(length);
        // The second call writes the DER signature and sets length to its real size, which can be
        // smaller than the first estimate.
        if (EVP_PKEY_sign(ctx.get(), der.data(), &length, digest.data(), digest.size()) != 1) {
            throw std::runtime_error("sign failed");
        }
        const std::uint8_t* cursor = der.data();
        std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
            d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)), ECDSA_SIG_free);
        P256Signature out{};
        // BN_bn2binpad left-pads r and s with zeros to 32 bytes each, so a short integer still
        // fills its half.
        if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
            BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32) {
            throw std::runtime_error("signature conversion failed");
        }
        const Bytes32 s = half_of(out, 32);
        // ECDSA itself allows either s or n - s. A high s is swapped for its low twin, so every
        // signature this key returns passes is_canonical_signature.
        if (!is_canonical_signature(out)) {
            return join(half_of(out, 0), order_minus(s));
        }
        return out;
    }

  private:
    std::unique_ptr<EVP_PKEY, PkeyFree> key_;
};

class Verification : public ::testing::Test {
  protected:
    // Members initialise in declaration order, so key exists before public_key and signature use
    // it. Moving key below them would use it before it is constructed.
    TestKey key;
    P256PublicKey public_key = key.public_key();
    // The digest comes from a real statement, so verification runs on a value the encoder
    // produces.
    Bytes32 digest = host_proof_digest(sample_host_proof());
    P256Signature signature = key.sign(digest);
};

TEST_F(Verification, AcceptsOnlyTheSignedDigestUnderTheSigningKey) {
    EXPECT_TRUE(verify_p256_signature(public_key, digest, signature));

    // A single flipped bit in the digest, a flipped bit in r (byte 10 lies in r) and a different
    // key must each fail.
    Bytes32 other_digest = digest;
    other_digest[31] ^= 0x01;
    EXPECT_FALSE(verify_p256_signature(public_key, other_digest, signature));

    P256Signature other_signature = signature;
    other_signature[10] ^= 0x80;
    EXPECT_FALSE(verify_p256_signature(public_key, digest, other_signature));

    // A freshly generated key does not match the one that signed.
    EXPECT_FALSE(verify_p256_signature(TestKey().public_key(), digest, signature));
}

TEST_F(Verification, RefusesTheHighSTwinOfAValidSignature) {
    // (r, n - s) verifies mathematically; only the canonical rule refuses it.
    const P256Signature high = join(half_of(signature, 0), order_minus(half_of(signature, 32)));
    // The twin keeps r and replaces s with n - s.
    EXPECT_FALSE(is_canonical_signature(high));
    EXPECT_FALSE(verify_p256_signature(public_key, digest, high));
}

TEST_F(Verification, RefusesMalformedKeysAndSizes) {
    P256PublicKey compressed = public_key;
    // Only the 0x04 prefix is accepted; each other prefix is refused even though the rest of the
    // key is left intact.
    for (int prefix : {0x00, 0x02, 0x03, 0x05}) {
        compressed[0] = static_cast<std::uint8_t>(prefix);
        EXPECT_FALSE(verify_p256_signature(compressed, digest, signature)) << prefix;
    }

    P256PublicKey off_curve = public_key;
    // A one-bit change to the last byte of Y must make verification fail.
    off_curve[64] ^= 0x01;
    EXPECT_FALSE(verify_p256_signature(off_curve, digest, signature));

    // Wrong sizes for the key, digest and signature must each return false, not throw, since
    // EXPECT_FALSE would fail on an exception.
    const Bytes short_key(public_key.begin(), public_key.end() - 1);
    EXPECT_FALSE(verify_p256_signature(short_key, digest, signature));
    const Bytes short_digest(digest.begin(), digest.end() - 1);
    EXPECT_FALSE(verify_p256_signature(public_key, short_digest, signature));
    Bytes long_signature(signature.begin(), signature.end());
    long_signature.push_back(0);
    EXPECT_FALSE(verify_p256_signature(public_key, digest, long_signature));
}

TEST_F(Verification, PointOutsideTheFieldIsRefused) {
    // X = p (the field prime) can never be a coordinate of a valid point.
    P256PublicKey key_at_prime = public_key;
    const Bytes prime =
        protocol::from_hex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
    std::copy(prime.begin(), prime.end(), key_at_prime.begin() + 1);
    EXPECT_FALSE(verify_p256_signature(key_at_prime, digest, signature));
}

}  // namespace
}  // namespace brenmarlow::authorization
