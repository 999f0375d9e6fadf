/*
 * Seals account API requests into a JSON envelope and opens the matching answers.
 * seal_account_request checks the request line and inner JSON, then derives separate request and
 * response keys with HKDF-SHA256 from a 32-byte master secret, under a salt tied to the key id and
 * request id. It encrypts the inner JSON with AES-256-GCM over a text transcript of the request's
 * identity, and wraps the master secret with RSA-OAEP for the service's RSA-3072 key. The returned
 * context carries the response key and that identity. open_account_response needs the context to
 * check the answer's fields and decrypt it against a transcript that also holds the HTTP status.
 */
#include "account/http/envelope.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "protocol/config_file.h"
#include "protocol/crypto/encoding.h"

namespace brenmarlow::account {
namespace {

// Fixed byte lengths of the envelope's fields: the nonce and GCM IV are drawn per request, the tag
// length is enforced when opening, and both HKDF outputs are 32 bytes for AES-256.
constexpr std::size_t request_nonce_bytes = 16;
constexpr std::size_t gcm_iv_bytes = 12;
constexpr std::size_t gcm_tag_bytes = 16;
constexpr std::size_t master_secret_bytes = 32;
constexpr std::size_t derived_key_bytes = 32;
// Upper bound for any length handed to OpenSSL or the HKDF, so every size fits in 32 bits.
constexpr std::uint64_t max_32bit_size = 0xFFFFFFFFULL;
constexpr std::string_view pem_begin_marker = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view pem_end_marker = "-----END PUBLIC KEY-----";
constexpr std::string_view salt_label = "Brenmarlow-HTTP-Envelope-v1";
// Context passed to strict_json::require_member and used as the prefix of answer-shape error
// messages.
constexpr std::string_view response_label = "HTTP envelope response";

using protocol::WipedBytes;

// Deleters so std::unique_ptr frees OpenSSL objects on every exit, including the throws from
// throw_openssl_error.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct KdfFree {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfContextFree {
    void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

void append_text(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

// Builds the newline-separated text that both sides authenticate: a fixed tag line, then kid,
// request id, method, path, direction word, decimal timestamp and nonce text, plus the status line
// for a response, with no trailing newline. For timestamp 42 and status 200 a response transcript
// ends "...\nresponse\n42\n<nonce>\n200". Kid, method and path are validated first, so none of
// them can hold a newline that would shift later fields.
Bytes build_transcript(std::string_view kid, std::string_view request_id, std::string_view method,
                       std::string_view path, std::string_view direction, std::int64_t timestamp,
                       std::string_view nonce_text, const int* status) {
    if (!is_valid_key_id(kid)) {
        throw std::invalid_argument("HTTP envelope key id is invalid.");
    }
    // A status, when given, must lie in 100..599; a null status means a request transcript.
    if (!strict_json::is_canonical_uuid_v4(request_id) || timestamp <= 0 ||
        (status != nullptr && (*status < 100 || *status > 599))) {
        throw std::invalid_argument("HTTP envelope request identity is invalid.");
    }
    check_envelope_request_line(method, path);
    // The decoded bytes are discarded; the call is kept for its check of the nonce text against 16
    // bytes.
    protocol::decode_base64url_fixed(nonce_text, request_nonce_bytes);
    Bytes transcript;
    append_text(transcript, "BM-HTTP-ENC-1\n");
    append_text(transcript, kid);
    transcript.push_back('\n');
    append_text(transcript, request_id);
    transcript.push_back('\n');
    append_text(transcript, method);
    transcript.push_back('\n');
    append_text(transcript, path);
    transcript.push_back('\n');
    append_text(transcript, direction);
    transcript.push_back('\n');
    append_text(transcript, std::to_string(timestamp));
    transcript.push_back('\n');
    append_text(transcript, nonce_text);
    if (status != nullptr) {
        transcript.push_back('\n');
        append_text(transcript, std::to_string(*status));
    }
    return transcript;
}

// Fills an empty option with fresh random bytes, or checks the length of a given one.
void fill_or_check(Bytes& value, std::size_t length, std::string_view label) {
    // Empty means "not supplied", so a zero-length value cannot be requested; a wrong non-zero
    // length throws rather than being padded or cut.
    if (value.empty()) {
        value = protocol::random_bytes(length);
    } else if (value.size() != length) {
        throw std::invalid_argument(std::string(label) + " has an invalid length.");
    }
}

std::int64_t current_unix_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A clock at or before the epoch would yield a timestamp the envelope rejects as non-positive,
    // so it is refused here with a clearer error.
    if (seconds < 1) {
        throw std::runtime_error("System clock cannot be represented as Brenmarlow Unix time.");
    }
    return seconds;
}

// Standard base64 (with "=" padding) of a PEM body whose white space is already removed.
bool decode_base64_standard(std::string_view text, Bytes& out) {
    // Padded base64 always comes in groups of four characters; an empty body is refused too.
    if (text.empty() || text.size() % 4 != 0) {
        return false;
    }
    auto digit = [](char c) -> int {
        if (is_ascii_upper(c)) return c - 'A';
        if (is_ascii_lower(c)) return c - 'a' + 26;
        if (is_ascii_digit(c)) return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // Padding is only looked for at the very end; a '=' anywhere else reaches digit() and fails
    // the decode.
    const std::size_t padding = text.ends_with("==") ? 2 : (text.ends_with('=') ? 1 : 0);
    out.clear();
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t group = 0;
        const bool last = i + 4 == text.size();
        // Only the final group may be short: 4 - padding real digits, with the missing sextets
        // shifted in as zero. Each group yields digits - 1 bytes, so 8 characters ending in "=="
        // decode to 3 + 1 = 4 bytes.
        const std::size_t digits = last ? 4 - padding : 4;
        for (std::size_t j = 0; j < 4; ++j) {
            int value = 0;
            if (j < digits) {
                value = digit(text[i + j]);
                if (value < 0) {
                    return false;
                }
            }
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        // The 24-bit group splits into up to three bytes, high byte first.
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (digits > 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
        if (digits > 3) out.push_back(static_cast<std::uint8_t>(group));
    }
    return true;
}

bool is_pem_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Looks up a member that must be present and throws unless it holds a JSON integer.
std::int64_t require_integer(const strict_json::Members& object, std::string_view name) {
    const strict_json::Value& value = strict_json::require_member(object, name, response_label);
    if (!value.is_integer()) {
        throw std::invalid_argument(std::string(name) + " must be an integer.");
    }
    return value.as_integer();
}

// Same for strings; the returned reference points into the parsed answer, so it is valid only
// while that value lives.
const std::string& require_string(const strict_json::Members& object, std::string_view name) {
    const strict_json::Value& value = strict_json::require_member(object, name, response_label);
    if (!value.is_string()) {
        throw std::invalid_argument(std::string(name) + " must be a string.");
    }
    return value.as_string();
}

}  // namespace

// Key ids are 1 to 64 characters from A-Z, a-z, 0-9, '-', '.' and '_', which keeps them free of
// newlines in the transcript.
bool is_valid_key_id(std::string_view key_id) noexcept {
    if (key_id.empty() || key_id.size() > 64) {
        return false;
    }
    for (char c : key_id) {
        if (!is_ascii_upper(c) && !is_ascii_lower(c) && !is_ascii_digit(c) && c != '-' &&
            c != '.' && c != '_') {
            return false;
        }
    }
    return true;
}

void wipe_buffer(std::span<std::uint8_t> buffer) noexcept {
    protocol::secure_wipe(buffer.data(), buffer.size());
}

// Accepts a method of 1 to 16 uppercase ASCII letters and a path of at most 256 characters that
// starts with '/' and holds only lowercase letters, digits, '/' and '-'. Beyond the bare root "/",
// the path must not contain "//" or "..". Each failure throws std::invalid_argument.
void check_envelope_request_line(std::string_view method, std::string_view path) {
    bool method_ok = !method.empty() && method.size() <= 16;
    for (char c : method) {
        method_ok = method_ok && is_ascii_upper(c);
    }
    if (!method_ok) {
        throw std::invalid_argument("HTTP envelope method must be canonical uppercase ASCII.");
    }
    bool path_ok = !path.empty() && path.size() <= 256 && path.front() == '/' &&
                   path.find_first_of("?#") == std::string_view::npos &&
                   (path.size() < 2 || (path.find("//") == std::string_view::npos &&
                                        path.find("..") == std::string_view::npos));
    for (char c : path) {
        path_ok = path_ok && (is_ascii_lower(c) || is_ascii_digit(c) || c == '/' || c == '-');
    }
    if (!path_ok) {
        throw std::invalid_argument("HTTP envelope path is not canonical.");
    }
}

// Request and response transcripts differ in the direction word and the status line, so the two
// directions never authenticate the same text.
Bytes envelope_request_transcript(std::string_view kid, std::string_view request_id,
                                  std::string_view method, std::string_view path,
                                  std::int64_t timestamp, std::string_view nonce_text) {
    return build_transcript(kid, request_id, method, path, "request", timestamp, nonce_text,
                            nullptr);
}

Bytes envelope_response_transcript(std::string_view kid, std::string_view request_id,
                                   std::string_view method, std::string_view path,
                                   std::int64_t timestamp, std::string_view nonce_text,
                                   int status) {
    return build_transcript(kid, request_id, method, path, "response", timestamp, nonce_text,
                            &status);
}

// The salt is SHA-256 over the label, key id and request id joined with no separator, so each
// fresh request id gives both HKDF derivations a fresh salt.
Bytes envelope_hkdf_salt(std::string_view kid, std::string_view request_id) {
    WipedBytes input;
    append_text(input.bytes, salt_label);
    append_text(input.bytes, kid);
    append_text(input.bytes, request_id);
    return protocol::sha256(input.bytes);
}

std::string generate_request_id() { return protocol::random_uuid_v4(); }

// Always derives exactly 32 bytes; the key material must be non-empty and every input must fit in
// 32 bits.
Bytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info) {
    if (ikm.empty() || ikm.size() > max_32bit_size || salt.size() > max_32bit_size ||
        info.size() > max_32bit_size) {
        throw std::invalid_argument("HKDF-SHA256 inputs are outside the supported bounds.");
    }
    const std::array<std::uint8_t, 32> zero_salt{};
    // An empty salt is passed as 32 zero bytes, the SHA-256 output length, so the salt parameter
    // is always set.
    const ByteView effective_salt = salt.empty() ? ByteView(zero_salt) : salt;
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) {
        protocol::throw_openssl_error("EVP_KDF_fetch HKDF");
    }
    std::unique_ptr<EVP_KDF_CTX, KdfContextFree> context(EVP_KDF_CTX_new(kdf.get()));
    if (!context) {
        protocol::throw_openssl_error("EVP_KDF_CTX_new HKDF");
    }
    char digest_name[] = "SHA256";
    // Five slots: digest, key, salt, the optional info and the terminator.
    std::array<OSSL_PARAM, 5> params{};
    std::size_t count = 0;
    params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0);
    params[count++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
    params[count++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(effective_salt.data()),
        effective_salt.size());
    // Info is left out entirely when empty rather than passed as a zero-length string.
    if (!info.empty()) {
        params[count++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
    }
    params[count] = OSSL_PARAM_construct_end();
    Bytes output(derived_key_bytes);
    // On failure the partly written output is wiped before throwing.
    if (EVP_KDF_derive(context.get(), output.data(), output.size(), params.data()) != 1) {
        protocol::secure_wipe(output);
        protocol::throw_openssl_error("EVP_KDF_derive HKDF");
    }
    return output;
}

// Accepts exactly one BEGIN/END PUBLIC KEY block with only white space around it and returns its
// DER bytes.
Bytes decode_rsa_public_key_pem(std::string_view pem) {
    const std::size_t begin = pem.find(pem_begin_marker);
    const std::size_t end = pem.find(pem_end_marker);
    // The end marker must start after the whole begin marker, and neither marker may appear a
    // second time.
    if (begin == std::string_view::npos || end == std::string_view::npos ||
        end < begin + pem_begin_marker.size() ||
        pem.find(pem_begin_marker, begin + 1) != std::string_view::npos ||
        pem.find(pem_end_marker, end + 1) != std::string_view::npos) {
        throw std::invalid_argument("RSA public key must be one PEM SubjectPublicKeyInfo block.");
    }
    const std::size_t after_end = end + pem_end_marker.size();
    // Anything but white space before the begin marker or after the end marker is refused.
    for (std::size_t i = 0; i < pem.size(); ++i) {
        if ((i < begin || i >= after_end) && !is_pem_white_space(pem[i])) {
            throw std::invalid_argument("RSA public key PEM has trailing data.");
        }
    }
    if (pem.size() > max_32bit_size) {
        throw std::invalid_argument("RSA public key PEM is too large.");
    }
    // The markers stand on lines of their own; the body between them is base64 broken by
    // line ends.
    const std::string_view body =
        pem.substr(begin + pem_begin_marker.size(), end - begin - pem_begin_marker.size());
    std::string compact;
    // The body's first character must be '\r' or '\n' and its last '\n'; all white space is then
    // dropped before the base64 decode.
    bool lines_ok =
        !body.empty() && (body.front() == '\n' || body.front() == '\r') && body.back() == '\n';
    for (char c : body) {
        if (!is_pem_white_space(c)) {
            compact.push_back(c);
        }
    }
    Bytes der;
    if (!lines_ok || !decode_base64_standard(compact, der)) {
        throw std::invalid_argument("RSA public key PEM could not be decoded.");
    }
    return der;
}

// Encrypts with RSA-OAEP using SHA-256 for both the OAEP hash and MGF1; the plaintext must be
// non-empty.
Bytes rsa_oaep_sha256_encrypt(std::string_view pem, ByteView plaintext) {
    if (plaintext.empty()) {
        throw std::invalid_argument("RSA-OAEP plaintext cannot be empty.");
    }
    protocol::check_crypto_input_size(plaintext.size(), "RSA-OAEP plaintext");
    const Bytes der = decode_rsa_public_key_pem(pem);
    const unsigned char* cursor = der.data();
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
    // d2i_PUBKEY advances cursor past what it parsed, so a cursor short of the end means bytes
    // after the key structure, which are refused.
    if (!key || cursor != der.data() + der.size()) {
        throw std::invalid_argument("RSA SubjectPublicKeyInfo is invalid.");
    }
    // Only RSA keys of exactly 3072 bits are accepted; any other size throws.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.get()) != 3072) {
        throw std::invalid_argument("Brenmarlow HTTP envelope requires an RSA-3072 public key.");
    }
    std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> context(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!context || EVP_PKEY_encrypt_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha256()) != 1) {
        protocol::throw_openssl_error("EVP_PKEY_encrypt_init RSA-OAEP");
    }
    std::size_t size = 0;
    // The first call with a null buffer asks for the output length; the second writes the
    // ciphertext and may report a smaller size, hence the resize.
    if (EVP_PKEY_encrypt(context.get(), nullptr, &size, plaintext.data(), plaintext.size()) != 1) {
        protocol::throw_openssl_error("EVP_PKEY_encrypt RSA-OAEP size");
    }
    Bytes ciphertext(size);
    if (EVP_PKEY_encrypt(context.get(), ciphertext.data(), &size, plaintext.data(),
                         plaintext.size()) != 1) {
        protocol::throw_openssl_error("EVP_PKEY_encrypt RSA-OAEP");
    }
    ciphertext.resize(size);
    return ciphertext;
}

// Seals one request: the request id and timestamp come from options or are made here, and the
// nonce, IV and master secret are drawn when left empty. The returned context holds what
// open_account_response needs to read the answer to this exact request.
SealedAccountRequest seal_account_request(const HttpEnvelopeKey& key, std::string_view method,
                                          std::string_view path, std::string_view inner_json,
                                          EnvelopeRequestOptions options) {
    if (!is_valid_key_id(key.key_id)) {
        throw std::invalid_argument("HTTP envelope key id is invalid.");
    }
    check_envelope_request_line(method, path);
    if (inner_json.empty() || inner_json.size() > envelope_inner_json_limit_bytes) {
        throw std::invalid_argument("HTTP envelope inner JSON is outside the allowed size.");
    }
    // Parsed only to refuse text that is not JSON within envelope_inner_json_limits; the value is
    // discarded and the original text is what gets encrypted.
    strict_json::parse(inner_json, envelope_inner_json_limits);

    std::string request_id = std::move(options.request_id);
    if (request_id.empty()) {
        request_id = generate_request_id();
    }
    if (!strict_json::is_canonical_uuid_v4(request_id)) {
        throw std::invalid_argument("HTTP envelope request id must be a canonical UUID.");
    }
    // A timestamp of 0 in options means "now"; any other value is used as given and must be
    // positive.
    const std::int64_t timestamp =
        options.timestamp == 0 ? current_unix_seconds() : options.timestamp;
    if (timestamp <= 0) {
        throw std::invalid_argument("HTTP envelope timestamp must be positive.");
    }
    // The master secret is moved out of options into its holder before it is filled or checked.
    WipedBytes master_secret(std::move(options.master_secret));
    fill_or_check(options.nonce, request_nonce_bytes, "HTTP envelope nonce");
    fill_or_check(options.iv, gcm_iv_bytes, "HTTP envelope IV");
    fill_or_check(master_secret.bytes, master_secret_bytes, "HTTP envelope master secret");

    std::string nonce_text = protocol::encode_base64url(options.nonce);
    const WipedBytes transcript(
        envelope_request_transcript(key.key_id, request_id, method, path, timestamp, nonce_text));
    // Both keys come from the same master secret and salt and differ only by the info label, so
    // request and answer are encrypted under different keys.
    const WipedBytes salt(envelope_hkdf_salt(key.key_id, request_id));
    const WipedBytes request_key(hkdf_sha256(master_secret.bytes, salt.bytes,
                                             protocol::as_bytes(envelope_request_key_info)));
    WipedBytes response_key(hkdf_sha256(master_secret.bytes, salt.bytes,
                                        protocol::as_bytes(envelope_response_key_info)));
    const WipedBytes plaintext(Bytes(inner_json.begin(), inner_json.end()));
    // The transcript goes in as associated data: authenticated but not encrypted, it binds the
    // ciphertext to the key id, request id, method, path, timestamp and nonce.
    const protocol::AesGcmCiphertext sealed = protocol::aes256_gcm_encrypt(
        request_key.bytes, options.iv, transcript.bytes, plaintext.bytes);
    // Only the 32-byte master secret is RSA-encrypted; the AES keys are never sent, only derived
    // from it.
    const Bytes encrypted_key = rsa_oaep_sha256_encrypt(key.public_key_pem, master_secret.bytes);

    // The outer object carries the non-secret fields other than method and path, which enter only
    // the transcript; binary fields are base64url text.
    strict_json::Members outer;
    outer.emplace_back("v", 1);
    outer.emplace_back("kid", key.key_id);
    outer.emplace_back("request_id", request_id);
    outer.emplace_back("timestamp", timestamp);
    outer.emplace_back("nonce", nonce_text);
    outer.emplace_back("iv", protocol::encode_base64url(options.iv));
    outer.emplace_back("encrypted_key", protocol::encode_base64url(encrypted_key));
    outer.emplace_back("ciphertext", protocol::encode_base64url(sealed.ciphertext));
    outer.emplace_back("tag", protocol::encode_base64url(sealed.tag));
    SealedAccountRequest result;
    result.body = strict_json::serialize(strict_json::Value(std::move(outer)));
    // The size is checked after serializing because only then is the encoded length known.
    if (result.body.size() > envelope_outer_json_limit_bytes) {
        throw std::runtime_error("HTTP envelope outer JSON exceeded its bound.");
    }
    // Every context field is needed again to rebuild the response transcript; the response key is
    // moved out, so it leaves this function only inside the context.
    result.context.key_id = key.key_id;
    result.context.request_id = std::move(request_id);
    result.context.method = std::string(method);
    result.context.path = std::string(path);
    result.context.nonce_text = std::move(nonce_text);
    result.context.timestamp = timestamp;
    result.context.response_key = std::move(response_key.bytes);
    return result;
}

// Opens the answer to the request described by context. It checks the outer JSON's exact shape,
// version 1 and the echoed request id. It then decrypts with the response key against a transcript
// built from the answer's own timestamp and the HTTP status the caller passes in, so a different
// status fails the tag check.
std::string open_account_response(const EnvelopeResponseContext& context, int http_status,
                                  std::string_view body) {
    if (context.response_key.size() != derived_key_bytes || body.empty() ||
        body.size() > envelope_answer_body_limit_bytes) {
        throw std::invalid_argument("HTTP envelope response context or size is invalid.");
    }
    const strict_json::Value parsed = strict_json::parse(body, envelope_answer_outer_limits);
    if (!parsed.is_object()) {
        throw std::invalid_argument(std::string(response_label) + " must be an object.");
    }
    const strict_json::Members& answer = parsed.as_object();
    // Exactly these six members are allowed; kid, nonce and encrypted key are not repeated, since
    // they come from the request.
    strict_json::require_exact_members(
        answer, {"v", "request_id", "timestamp", "iv", "ciphertext", "tag"}, response_label);
    if (require_integer(answer, "v") != 1) {
        throw std::invalid_argument("HTTP envelope response version is unsupported.");
    }
    if (require_string(answer, "request_id") != context.request_id) {
        throw std::invalid_argument("HTTP envelope response request id does not match.");
    }
    // The answer's timestamp, not the request's, enters the response transcript; only positivity
    // is checked here.
    const std::int64_t timestamp = require_integer(answer, "timestamp");
    if (timestamp < 1) {
        throw std::invalid_argument("timestamp must be positive.");
    }
    const Bytes iv = protocol::decode_base64url_fixed(require_string(answer, "iv"), gcm_iv_bytes);
    const Bytes ciphertext = protocol::decode_base64url(require_string(answer, "ciphertext"));
    // The ciphertext is decoded with no fixed length, so its size is bounded separately, while iv
    // and tag must decode to exactly 12 and 16 bytes.
    if (ciphertext.size() > envelope_answer_ciphertext_limit_bytes) {
        throw std::invalid_argument("HTTP envelope response ciphertext is too large.");
    }
    const Bytes tag =
        protocol::decode_base64url_fixed(require_string(answer, "tag"), gcm_tag_bytes);
    const WipedBytes transcript(
        envelope_response_transcript(context.key_id, context.request_id, context.method,
                                     context.path, timestamp, context.nonce_text, http_status));
    const WipedBytes plaintext(
        protocol::aes256_gcm_decrypt(context.response_key, iv, transcript.bytes, ciphertext, tag));
    // The plaintext passes through WipedText and must parse as JSON under the inner limits before
    // it is released; the swap hands the text out and leaves the holder empty.
    protocol::WipedText result;
    result.text.assign(plaintext.bytes.begin(), plaintext.bytes.end());
    strict_json::parse(result.text, envelope_inner_json_limits);
    std::string answer_text;
    answer_text.swap(result.text);
    return answer_text;
}

}  // namespace brenmarlow::account
