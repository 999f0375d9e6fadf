/*
 * Opens encrypted request bodies and seals the answers for the same caller. open_service_request
 * checks the size and request line, parses the outer JSON and picks the key whose id matches kid.
 * It then unwraps a 32-byte master secret with RSA-OAEP, derives request and response keys with
 * HKDF, and decrypts the inner JSON with AES-GCM bound to the request transcript. The
 * OpenedRequest keeps the response key, which the sealing functions use with a fresh IV; its
 * destructor wipes that key and the inner JSON. Failures before the key lookup are malformed, a
 * missing key is unknown_key, and every later failure is undecryptable.
 */
#include "local_account/service_envelope.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "protocol/crypto/encoding.h"

namespace brenmarlow::local_account {
namespace {

namespace json = strict_json;
using Reason = EnvelopeRefused::Reason;

// The request's outer JSON: nine short members; the ciphertext string bounds the inner size.
constexpr json::ParseLimits request_outer_limits{service_request_body_limit_bytes, 1,
                                                 service_request_body_limit_bytes, 0, 16};

// A missing member throws from require_member, and the caller's catch maps that to a reason. The
// returned reference points into the parsed outer value and lives only as long as it does.
const std::string& text_member(const json::Members& members, std::string_view name) {
    const json::Value& value = json::require_member(members, name, "request envelope");
    if (!value.is_string()) {
        throw EnvelopeRefused(Reason::malformed, std::string(name) + " must be a string.");
    }
    return value.as_string();
}

using protocol::WipedBytes;

}  // namespace

// Copies made by the defaulted copy operations hold their own buffers, and each copy wipes them
// when it dies.
OpenedRequest::~OpenedRequest() {
    protocol::secure_wipe(response_key);
    protocol::secure_wipe(inner_json);
}

// Uses OpenSSL's two-call pattern. The first decrypt with a null output only reports a size bound;
// the second writes the plaintext and sets the true length, hence the resize.
Bytes rsa_oaep_sha256_decrypt(evp_pkey_st* key, protocol::ByteView ciphertext) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), &EVP_PKEY_CTX_free);
    std::size_t size = 0;
    if (!context || EVP_PKEY_decrypt_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_decrypt(context.get(), nullptr, &size, ciphertext.data(), ciphertext.size()) !=
            1) {
        // Clears OpenSSL's error queue so a stale error cannot surface in a later check.
        ERR_clear_error();
        throw std::invalid_argument("RSA-OAEP decryption failed.");
    }
    Bytes plaintext(size);
    if (EVP_PKEY_decrypt(context.get(), plaintext.data(), &size, ciphertext.data(),
                         ciphertext.size()) != 1) {
        ERR_clear_error();
        protocol::secure_wipe(plaintext);
        throw std::invalid_argument("RSA-OAEP decryption failed.");
    }
    plaintext.resize(size);
    return plaintext;
}

OpenedRequest open_service_request(std::span<const EnvelopePrivateKey> keys,
                                   std::string_view method, std::string_view path,
                                   std::string_view body) {
    OpenedRequest opened;
    const EnvelopePrivateKey* key = nullptr;
    json::Value outer;
    try {
        // Empty or oversized bodies are refused before any parsing work.
        if (body.empty() || body.size() > service_request_body_limit_bytes) {
            throw EnvelopeRefused(Reason::malformed, "request envelope size is invalid.");
        }
        account::check_envelope_request_line(method, path);
        outer = json::parse(body, request_outer_limits);
        if (!outer.is_object()) {
            throw EnvelopeRefused(Reason::malformed, "request envelope must be an object.");
        }
        const json::Members& members = outer.as_object();
        json::require_exact_members(members,
                                    {"v", "kid", "request_id", "timestamp", "nonce", "iv",
                                     "encrypted_key", "ciphertext", "tag"},
                                    "request envelope");
        const json::Value& version = json::require_member(members, "v", "request envelope");
        const json::Value& timestamp =
            json::require_member(members, "timestamp", "request envelope");
        // Only version 1 is accepted. The timestamp is only checked for being positive here.
        if (!version.is_integer() || version.as_integer() != 1) {
            throw EnvelopeRefused(Reason::malformed, "request envelope version is unsupported.");
        }
        if (!timestamp.is_integer() || timestamp.as_integer() < 1) {
            throw EnvelopeRefused(Reason::malformed, "timestamp must be positive.");
        }
        opened.kid = text_member(members, "kid");
        opened.request_id = text_member(members, "request_id");
        opened.timestamp = timestamp.as_integer();
        opened.nonce_text = text_member(members, "nonce");
        opened.method = std::string(method);
        opened.path = std::string(path);
        // Linear search over the configured keys; the first key with a matching id wins.
        for (const EnvelopePrivateKey& candidate : keys) {
            if (candidate.key_id == opened.kid) {
                key = &candidate;
                break;
            }
        }
    } catch (const EnvelopeRefused&) {
        // Rethrowing keeps the reason already chosen. Any other error, from parsing or from a
        // missing member, becomes malformed with its message.
        throw;
    } catch (const std::exception& error) {
        throw EnvelopeRefused(Reason::malformed, error.what());
    }
    // The lookup result is checked outside the try so that unknown_key is not rewritten as
    // malformed.
    if (key == nullptr) {
        throw EnvelopeRefused(Reason::unknown_key, "request envelope names an unknown key id.");
    }
    const json::Members& members = outer.as_object();
    try {
        // The transcript checks the request id, time stamp, request line and nonce.
        WipedBytes transcript{
            account::envelope_request_transcript(opened.kid, opened.request_id, opened.method,
                                                 opened.path, opened.timestamp, opened.nonce_text)};
        // The IV and tag are decoded at fixed lengths of 12 and 16 bytes, matching AES-GCM.
        const Bytes iv = protocol::decode_base64url_fixed(text_member(members, "iv"), 12);
        const Bytes tag = protocol::decode_base64url_fixed(text_member(members, "tag"), 16);
        const Bytes ciphertext = protocol::decode_base64url(text_member(members, "ciphertext"));
        // GCM ciphertext is as long as its plaintext, so this bound also caps the inner JSON.
        if (ciphertext.empty() || ciphertext.size() > account::envelope_inner_json_limit_bytes) {
            throw std::invalid_argument("request ciphertext size is invalid.");
        }
        const Bytes wrapped = protocol::decode_base64url(text_member(members, "encrypted_key"));
        // The wrapped secret must be exactly one RSA-3072 block.
        if (wrapped.size() != account::rsa3072_ciphertext_bytes) {
            throw std::invalid_argument("encrypted_key size is invalid.");
        }
        WipedBytes master{rsa_oaep_sha256_decrypt(key->key.get(), wrapped)};
        if (master.bytes.size() != 32) {
            throw std::invalid_argument("master secret size is invalid.");
        }
        // Both keys come from the same master secret and salt and differ only in their info
        // string. Tying the salt to kid and request_id binds the response key to this request.
        const Bytes salt = account::envelope_hkdf_salt(opened.kid, opened.request_id);
        WipedBytes request_key{account::hkdf_sha256(
            master.bytes, salt, protocol::as_bytes(account::envelope_request_key_info))};
        opened.response_key = account::hkdf_sha256(
            master.bytes, salt, protocol::as_bytes(account::envelope_response_key_info));
        // The transcript is the authenticated data. A changed method, path, timestamp, nonce or
        // request id makes the tag check fail here.
        WipedBytes plaintext{
            protocol::aes256_gcm_decrypt(request_key.bytes, iv, transcript.bytes, ciphertext, tag)};
        opened.inner_json.assign(plaintext.bytes.begin(), plaintext.bytes.end());
        // The parse result is discarded. This only enforces the inner JSON limits, and a violation
        // throws and is reported as undecryptable.
        json::parse(opened.inner_json, account::envelope_inner_json_limits);
    } catch (const std::exception& error) {
        throw EnvelopeRefused(Reason::undecryptable, error.what());
    }
    return opened;
}

json::Members seal_service_answer_members(const OpenedRequest& request, int http_status,
                                          std::string_view inner_json, std::int64_t timestamp) {
    // Each answer gets its own random IV, so sealing several answers under one response key never
    // repeats an IV.
    const Bytes iv = protocol::random_bytes(12);
    // The response transcript adds the HTTP status, so the caller can detect a changed status.
    WipedBytes transcript{account::envelope_response_transcript(
        request.kid, request.request_id, request.method, request.path, timestamp,
        request.nonce_text, http_status)};
    protocol::AesGcmCiphertext sealed = protocol::aes256_gcm_encrypt(
        request.response_key, iv, transcript.bytes, protocol::as_bytes(inner_json));
    // Only six members are written; kid, nonce and encrypted_key are not echoed, because the
    // caller already holds them.
    return json::Members{{"v", 1},
                         {"request_id", request.request_id},
                         {"timestamp", timestamp},
                         {"iv", protocol::encode_base64url(iv)},
                         {"ciphertext", protocol::encode_base64url(sealed.ciphertext)},
                         {"tag", protocol::encode_base64url(sealed.tag)}};
}

// The same members as seal_service_answer_members, serialized in that order.
std::string seal_service_answer(const OpenedRequest& request, int http_status,
                                std::string_view inner_json, std::int64_t timestamp) {
    return json::serialize(
        json::Value(seal_service_answer_members(request, http_status, inner_json, timestamp)));
}

}  // namespace brenmarlow::local_account
