/*
 * Builds byte-exact signing inputs for the lease-scheme statements, hashes them with SHA-256 and
 * checks ECDSA P-256 signatures through OpenSSL. Each public encoder first checks the protocol
 * version and its own field rules. It then feeds the fields in a fixed order through
 * SigningInputWriter, which starts every input with the two-byte length and text of its domain
 * tag, so statements of different kinds begin with different bytes. Digest functions wrap the
 * encoders. verify_p256_signature refuses malformed input before OpenSSL runs, turns every failure
 * into false and clears the thread's OpenSSL error queue.
 */
#include "protocol/authorization/statements.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "protocol/json/strict_json.h"

namespace brenmarlow::authorization {
namespace {

// Order n of the P-256 group and floor(n / 2), big-endian.
constexpr std::array<std::uint8_t, 32> p256_order = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
// Serves as the inclusive upper bound on s, so of the two values s and n - s that verify the same
// signature, only the lower one is accepted.
constexpr std::array<std::uint8_t, 32> p256_half_order = {
    0x7F, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xDE, 0x73, 0x7D, 0x56, 0xD3, 0x8B, 0xCF, 0x42, 0x79, 0xDC, 0xE5, 0x61, 0x7E, 0x31, 0x92, 0xA8};

// A UUID field is written as its 16 raw bytes.
constexpr std::size_t uuid_bytes = 16;

// Only lower-case hex digits map to 0 to 15; any other character, upper-case hex included, gives
// -1 and makes uuid throw.
int hex_value(char digit) {
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    if (digit >= 'a' && digit <= 'f') {
        return digit - 'a' + 10;
    }
    return -1;
}

// Accumulates one signing input with no separators or field names, so the order of the encoder's
// calls is the format itself. finish moves the buffer out and can only be called on an rvalue,
// which ends the writer's use.
class SigningInputWriter {
  public:
    SigningInputWriter(std::string_view domain, std::size_t body_bytes) {
        // The tag must be 1 to 65535 printable ASCII bytes without spaces (0x21 to 0x7E), because
        // its length has to fit the two-byte prefix.
        if (domain.empty() || domain.size() > 65535 ||
            !std::all_of(domain.begin(), domain.end(),
                         [](char c) { return c >= 0x21 && c <= 0x7E; })) {
            throw std::invalid_argument("Authorization domain tag is invalid.");
        }
        // body_bytes is only a capacity hint; a wrong estimate costs a reallocation, not a
        // different output.
        out_.reserve(2 + domain.size() + body_bytes);
        length_prefixed(domain);
    }

    // Big-endian: 258 is written as 00 00 01 02.
    void u32(std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            out_.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }

    void u64(std::uint64_t value) {
        for (int shift = 56; shift >= 0; shift -= 8) {
            out_.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }

    // Writes the 16 raw bytes rather than the 36-character text. Dashes are skipped and each pair
    // of digits forms one byte: '1' sets high to 1, then 'f' gives 1 * 16 + 15 = 0x1f.
    void uuid(std::string_view text) {
        if (!strict_json::is_canonical_uuid_v4(text)) {
            throw std::invalid_argument("Authorization UUID is not canonical UUIDv4.");
        }
        std::array<std::uint8_t, uuid_bytes> bytes{};
        std::size_t count = 0;
        int high = -1;
        for (char c : text) {
            if (c == '-') {
                continue;
            }
            const int value = hex_value(c);
            if (value < 0) {
                throw std::invalid_argument("Authorization UUID contains invalid text.");
            }
            if (high < 0) {
                high = value;
                continue;
            }
            // Stops a seventeenth byte from being written past the end of the array.
            if (count == bytes.size()) {
                throw std::invalid_argument("Authorization UUID length is invalid.");
            }
            bytes[count++] = static_cast<std::uint8_t>(high * 16 + value);
            high = -1;
        }
        // An odd digit count leaves high set; it is refused, and so is a count of fewer than 16
        // bytes.
        if (count != bytes.size() || high >= 0) {
            throw std::invalid_argument("Authorization UUID length is invalid.");
        }
        out_.insert(out_.end(), bytes.begin(), bytes.end());
    }

    // Text is 1 to 65535 bytes of strict UTF-8 with a two-byte length in front, so adjacent
    // strings cannot merge: "host" is written as 00 04 followed by its four bytes.
    void text(std::string_view value) {
        if (value.empty() || !strict_json::is_strict_utf8(value)) {
            throw std::invalid_argument("Authorization string is invalid UTF-8 or empty.");
        }
        if (value.size() > 65535) {
            throw std::invalid_argument("Authorization string is too long.");
        }
        length_prefixed(value);
    }

    // Fixed-size fields carry no length prefix; only the field order fixes where each one begins.
    void bytes(ByteView value) { out_.insert(out_.end(), value.begin(), value.end()); }

    Bytes finish() && { return std::move(out_); }

  private:
    void length_prefixed(std::string_view value) {
        out_.push_back(static_cast<std::uint8_t>(value.size() >> 8));
        out_.push_back(static_cast<std::uint8_t>(value.size()));
        out_.insert(out_.end(), value.begin(), value.end());
    }

    Bytes out_;
};

// Only authorization_protocol_version is accepted, and every encoder checks it before writing
// anything.
void require_protocol(std::uint32_t protocol) {
    if (protocol != authorization_protocol_version) {
        throw std::invalid_argument("Unsupported authorization protocol version.");
    }
}

// AgentChallenge and ControlProof share every field up to the challenge.
template <typename Statement>
void write_challenge_fields(SigningInputWriter& writer, const Statement& statement) {
    // This order is the common prefix of both inputs, and control_proof_signing_input appends its
    // digest after it. Reordering changes both formats, so existing signatures no longer verify.
    writer.u32(statement.protocol);
    writer.uuid(statement.control_lease_id);
    writer.uuid(statement.host_lease_id);
    writer.uuid(statement.device_id);
    writer.uuid(statement.binding_id);
    writer.uuid(statement.relay_instance_id);
    writer.uuid(statement.relay_connection_id);
    writer.u64(statement.agent_connection_generation);
    writer.u64(statement.capability_mask);
    writer.bytes(statement.control_nonce);
    writer.bytes(statement.agent_nonce);
    writer.bytes(statement.challenge);
}

// 4 + 96 + 8 + 8 + 96 = 212 bytes, exactly what write_challenge_fields emits after the domain tag.
constexpr std::size_t challenge_fields_bytes = 4 + 6 * uuid_bytes + 8 + 8 + 3 * 32;

// Big-endian comparison of two 32-byte numbers.
int compare_be(const std::uint8_t* a, const std::array<std::uint8_t, 32>& b) {
    // The first differing byte, counted from the most significant, decides the result, so 0x7F...
    // is less than 0x80....
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return 0;
}

// Reads exactly 32 bytes; callers pass one half of a 64-byte signature.
bool is_zero(const std::uint8_t* value) {
    return std::all_of(value, value + 32, [](std::uint8_t b) { return b == 0; });
}

// These deleters let unique_ptr free each OpenSSL object on every return path, including the early
// ones.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct EcdsaSigFree {
    void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};

// Builds an EC public key on the curve named "prime256v1" from raw SEC1 bytes via OpenSSL
// parameter objects. Any failure yields null, never an exception.
std::unique_ptr<EVP_PKEY, PkeyFree> import_p256_public_key(ByteView public_key) {
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> builder(OSSL_PARAM_BLD_new());
    if (!builder ||
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1",
                                        0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, public_key.data(),
                                         public_key.size()) != 1) {
        return nullptr;
    }
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(builder.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    // params and ctx are checked together after both are built; the unique_ptrs free whichever one
    // was created.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) {
        return nullptr;
    }
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return nullptr;
    }
    // From here on key owns raw, so every later return frees it.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
    // Import decodes the point; the explicit check refuses anything not on the curve.
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) {
        return nullptr;
    }
    return key;
}

// r||s to the DER form OpenSSL verifies.
Bytes signature_to_der(ByteView signature) {
    // Splits r||s into two big-endian numbers; the caller has already made sure there are exactly
    // 64 bytes.
    std::unique_ptr<BIGNUM, BnFree> r(BN_bin2bn(signature.data(), 32, nullptr));
    std::unique_ptr<BIGNUM, BnFree> s(BN_bin2bn(signature.data() + 32, 32, nullptr));
    std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes ownership of r and s only on success, so the releases come after the
    // check; on failure the unique_ptrs still free them.
    if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
        return {};
    }
    r.release();  // owned by sig now
    s.release();
    // The first call, with no output buffer, only measures the DER length; the second writes into
    // a buffer of that size and must report the same count.
    const int size = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (size <= 0) {
        return {};
    }
    Bytes der(static_cast<std::size_t>(size));
    std::uint8_t* cursor = der.data();
    if (i2d_ECDSA_SIG(sig.get(), &cursor) != size) {
        return {};
    }
    return der;
}

// Every setup failure returns false, so it cannot be told apart from a bad signature. The digest
// is verified as already hashed and is not hashed again.
bool verify_with_openssl(ByteView public_key, ByteView digest, ByteView signature) {
    const auto key = import_p256_public_key(public_key);
    if (!key) {
        return false;
    }
    const Bytes der = signature_to_der(signature);
    if (der.empty()) {
        return false;
    }
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) {
        return false;
    }
    return EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
}

}  // namespace

// The key's first byte must be 0x04, and the key is written as its 65 raw bytes. The cast writes a
// negative timestamp as its 64-bit two's-complement pattern.
Bytes encode_pairing_start_statement(const PairingStartStatement& statement) {
    require_protocol(statement.protocol);
    if (statement.device_public_key[0] != 0x04) {
        throw std::invalid_argument("Authorization public key must be uncompressed P-256 SEC1.");
    }
    SigningInputWriter writer(pairing_start_domain, 256);
    writer.u32(statement.protocol);
    writer.uuid(statement.request_id);
    writer.u64(static_cast<std::uint64_t>(statement.timestamp));
    writer.uuid(statement.device_id);
    writer.bytes(statement.device_public_key);
    writer.text(statement.device_name);
    writer.text(statement.agent_build);
    writer.bytes(statement.client_nonce);
    return std::move(writer).finish();
}

Bytes encode_host_lease_request_statement(const HostLeaseRequestStatement& statement) {
    require_protocol(statement.protocol);
    SigningInputWriter writer(host_lease_request_domain, 256);
    writer.u32(statement.protocol);
    writer.uuid(statement.request_id);
    writer.u64(static_cast<std::uint64_t>(statement.timestamp));
    writer.uuid(statement.device_id);
    writer.uuid(statement.binding_id);
    writer.uuid(statement.relay_instance_id);
    writer.text(statement.agent_build);
    writer.bytes(statement.client_nonce);
    return std::move(writer).finish();
}

Bytes host_lease_signing_input(const HostLease& lease) {
    require_protocol(lease.protocol);
    SigningInputWriter writer(
        host_lease_domain, 4 + 2 + lease.kid.size() + 4 * uuid_bytes + 32 + uuid_bytes + 8 + 8 + 4);
    writer.u32(lease.protocol);
    writer.text(lease.kid);
    writer.uuid(lease.lease_id);
    writer.uuid(lease.account_id);
    writer.uuid(lease.device_id);
    writer.uuid(lease.binding_id);
    writer.bytes(lease.device_pubkey_sha256);
    writer.uuid(lease.relay_instance_id);
    writer.u64(lease.issued_at);
    writer.u64(lease.expires_at);
    writer.u32(lease.min_agent_protocol);
    // The lifetime must not be empty: issued_at 100 with expires_at 100 is refused. This runs
    // after the fields are written, so a bad kid or UUID throws its own message first.
    if (lease.issued_at >= lease.expires_at || lease.min_agent_protocol == 0) {
        throw std::invalid_argument("Host lease lifetime or protocol is invalid.");
    }
    return std::move(writer).finish();
}

Bytes control_lease_signing_input(const ControlLease& lease) {
    require_protocol(lease.protocol);
    // Only the first byte of the ephemeral key is checked here; whether the point lies on the
    // curve is not.
    if (lease.control_ephemeral_public_key[0] != 0x04) {
        throw std::invalid_argument("Authorization public key must be uncompressed P-256 SEC1.");
    }
    // Per is_valid_capability_mask, bit 0 must be set and the mask must be below 32: 1, 3 and 31
    // pass, while 2 and 32 fail.
    if (lease.session_generation == 0 || !is_valid_capability_mask(lease.capability_mask) ||
        lease.issued_at >= lease.expires_at || lease.min_control_protocol == 0 ||
        lease.min_agent_protocol == 0) {
        throw std::invalid_argument("Control lease fields are invalid.");
    }
    SigningInputWriter writer(control_lease_domain, 4 + 2 + lease.kid.size() + 5 * uuid_bytes + 8 +
                                                        65 + 8 + uuid_bytes + 8 + 8 + 4 + 4);
    writer.u32(lease.protocol);
    writer.text(lease.kid);
    writer.uuid(lease.lease_id);
    writer.uuid(lease.account_id);
    writer.uuid(lease.device_id);
    writer.uuid(lease.binding_id);
    writer.uuid(lease.active_session_id);
    writer.u64(lease.session_generation);
    writer.bytes(lease.control_ephemeral_public_key);
    writer.u64(lease.capability_mask);
    writer.uuid(lease.relay_instance_id);
    writer.u64(lease.issued_at);
    writer.u64(lease.expires_at);
    writer.u32(lease.min_control_protocol);
    writer.u32(lease.min_agent_protocol);
    return std::move(writer).finish();
}

Bytes host_proof_signing_input(const HostProof& proof) {
    require_protocol(proof.protocol);
    // The role is written as length-prefixed text, so "host" and "host-cursor" produce different
    // inputs.
    if (proof.role != "host" && proof.role != "host-cursor") {
        throw std::invalid_argument("Host proof role is invalid.");
    }
    if (proof.agent_connection_generation == 0) {
        throw std::invalid_argument("Host proof generation is invalid.");
    }
    SigningInputWriter writer(host_proof_domain,
                              4 + 2 + proof.role.size() + 5 * uuid_bytes + 8 + 32 + 32);
    writer.u32(proof.protocol);
    writer.text(proof.role);
    writer.uuid(proof.device_id);
    writer.uuid(proof.binding_id);
    writer.uuid(proof.host_lease_id);
    writer.uuid(proof.relay_instance_id);
    writer.uuid(proof.relay_connection_id);
    writer.u64(proof.agent_connection_generation);
    writer.bytes(proof.relay_nonce);
    writer.bytes(proof.agent_nonce);
    return std::move(writer).finish();
}

// AgentChallenge and ControlProof share their fields but not their domain tags, so equal field
// values still give different inputs.
Bytes agent_challenge_signing_input(const AgentChallenge& challenge) {
    require_protocol(challenge.protocol);
    if (challenge.agent_connection_generation == 0 ||
        !is_valid_capability_mask(challenge.capability_mask)) {
        throw std::invalid_argument("Agent challenge fields are invalid.");
    }
    SigningInputWriter writer(agent_challenge_domain, challenge_fields_bytes);
    write_challenge_fields(writer, challenge);
    return std::move(writer).finish();
}

Bytes control_proof_signing_input(const ControlProof& proof) {
    require_protocol(proof.protocol);
    if (proof.agent_connection_generation == 0 ||
        !is_valid_capability_mask(proof.capability_mask)) {
        throw std::invalid_argument("Control proof fields are invalid.");
    }
    // The digest of the signed challenge follows the shared fields, tying the proof to one exact
    // challenge together with its signature.
    SigningInputWriter writer(control_proof_domain, challenge_fields_bytes + 32);
    write_challenge_fields(writer, proof);
    writer.bytes(proof.agent_challenge_sha256);
    return std::move(writer).finish();
}

// A hash of any size other than 32 bytes is an internal failure rather than a bad argument, hence
// runtime_error.
Bytes32 signing_input_digest(ByteView signing_input) {
    const Bytes hash = protocol::sha256(signing_input);
    Bytes32 digest{};
    if (hash.size() != digest.size()) {
        throw std::runtime_error("SHA-256 returned an invalid size.");
    }
    std::copy(hash.begin(), hash.end(), digest.begin());
    return digest;
}

Bytes32 host_proof_digest(const HostProof& proof) {
    return signing_input_digest(host_proof_signing_input(proof));
}

Bytes32 agent_challenge_digest(const AgentChallenge& challenge) {
    return signing_input_digest(agent_challenge_signing_input(challenge));
}

Bytes32 control_proof_digest(const ControlProof& proof) {
    return signing_input_digest(control_proof_signing_input(proof));
}

// The 64 signature bytes are appended to the signing input before hashing, so two different
// signatures over one challenge give different values.
Bytes32 signed_agent_challenge_sha256(const AgentChallenge& challenge) {
    Bytes input = agent_challenge_signing_input(challenge);
    input.insert(input.end(), challenge.signature.begin(), challenge.signature.end());
    return signing_input_digest(input);
}

bool is_canonical_signature(ByteView signature) noexcept {
    if (signature.size() != 64) {
        return false;
    }
    const std::uint8_t* r = signature.data();
    const std::uint8_t* s = signature.data() + 32;
    // Refuses r or s of zero and r or s at or above n. The last comparison refuses s above floor(n
    // / 2), so s equal to p256_half_order passes and one more is refused.
    return !is_zero(r) && !is_zero(s) && compare_be(r, p256_order) < 0 &&
           compare_be(s, p256_order) < 0 && compare_be(s, p256_half_order) <= 0;
}

// The cheap length, prefix and canonical checks run before any OpenSSL work. The catch turns any
// exception from the allocations inside into false, which keeps the noexcept promise.
bool verify_p256_signature(ByteView public_key, ByteView digest, ByteView signature) noexcept {
    if (public_key.size() != 65 || public_key[0] != 0x04 || digest.size() != 32 ||
        !is_canonical_signature(signature)) {
        return false;
    }
    bool valid = false;
    try {
        valid = verify_with_openssl(public_key, digest, signature);
    } catch (...) {
        valid = false;
    }
    // A refused key or signature leaves entries in this thread's error queue; a later, unrelated
    // failure report must not pick them up.
    ERR_clear_error();
    return valid;
}

// Each listed type needs exactly one capability bit, and the file transfer types share one.
// Unlisted types need none, including unknown numbers cast in by the uint16_t overload.
std::uint64_t message_capability(protocol::MessageType type) noexcept {
    using protocol::MessageType;
    switch (type) {
        case MessageType::input:
        case MessageType::input_control:
            return 2;
        case MessageType::clipboard:
            return 8;
        case MessageType::file_start:
        case MessageType::file_chunk:
        case MessageType::file_complete:
        case MessageType::file_cancel:
            return 4;
        case MessageType::stream_control:
        case MessageType::cursor_update:
        case MessageType::stream_signal:
            return 1;
        case MessageType::agent_control:
            return 16;
        default:
            return 0;
    }
}

}  // namespace brenmarlow::authorization
