/*
 * Exercises the HTTP envelope that seals account requests and opens their answers, and checks each
 * step against fixed vectors from the included `.inc` file. `seal_account_request` wraps a master
 * secret with RSA-OAEP and encrypts the inner JSON. It returns an `EnvelopeResponseContext` that
 * `open_account_response` later needs to check and decrypt the service's answer. Local helpers
 * rebuild the vector's inputs. They also unwrap the secret with the test private key, re-seal or
 * edit answers, and mint foreign keys. With these, each refusal can be reached by changing exactly
 * one input while the rest stay on the vector.
 */
#include "account/http/envelope.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "protocol/crypto/encoding.h"
#include "tests/support/account_service_double.h"
#include "tests/support/test_support.h"

namespace brenmarlow::account {
namespace {

#include "tests/account/http/envelope_vectors.inc"

using test_support::error_of;
namespace json = strict_json;

// Fills `count` bytes counting up from `first`; the cast wraps past 0xFF, so `byte_range(0xf0,
// 10)` gives f0 through f9.
Bytes byte_range(std::uint8_t first, std::size_t count) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return bytes;
}

// Pairs the vector's key id with the test service's current envelope public key, whose private
// half is what `rsa_oaep_decrypt` below uses to unwrap the secret.
HttpEnvelopeKey vector_key() {
    return {std::string(vector_kid), test_support::service_keys().current_envelope.public_key_pem};
}

// Pins every otherwise random input so the seal is reproducible: a 16-byte nonce 00..0F, a 12-byte
// IV 20..2B and a 32-byte master secret 40..5F. The refusal test shortens or lengthens exactly
// these sizes by one.
EnvelopeRequestOptions vector_options() {
    EnvelopeRequestOptions options;
    options.request_id = vector_request_id;
    options.timestamp = vector_timestamp;
    options.nonce = byte_range(0x00, 16);
    options.iv = byte_range(0x20, 12);
    options.master_secret = byte_range(0x40, 32);
    return options;
}

EnvelopeResponseContext vector_context() {
    EnvelopeResponseContext context;
    context.key_id = vector_kid;
    context.request_id = vector_request_id;
    context.method = vector_method;
    context.path = vector_path;
    context.nonce_text = vector_nonce_text;
    context.timestamp = vector_timestamp;
    context.response_key = protocol::from_hex(vector_response_key_hex);
    return context;
}

// Unwraps an RSA-OAEP ciphertext with SHA-256 as both the OAEP and the MGF1 digest, so the test
// can see which secret the seal wrapped.
Bytes rsa_oaep_decrypt(EVP_PKEY* key, const Bytes& ciphertext) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), &EVP_PKEY_CTX_free);
    std::size_t size = 0;
    EXPECT_EQ(EVP_PKEY_decrypt_init(context.get()), 1);
    EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha256());
    EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha256());
    // The first call with a null output only reports the largest plaintext size; the second call
    // writes it and shrinks `size` to the real length.
    EVP_PKEY_decrypt(context.get(), nullptr, &size, ciphertext.data(), ciphertext.size());
    Bytes plaintext(size);
    if (EVP_PKEY_decrypt(context.get(), plaintext.data(), &size, ciphertext.data(),
                         ciphertext.size()) != 1) {
        // A failed decrypt yields an empty vector, so the caller's equality check fails rather
        // than the helper throwing.
        return {};
    }
    plaintext.resize(size);
    return plaintext;
}

// An answer sealed with the envelope's own transcript and AES-GCM, for cases the fixed vector
// cannot show (other inner texts and time stamps).
std::string seal_answer(const EnvelopeResponseContext& context, int status, std::int64_t timestamp,
                        std::string_view inner) {
    // A fresh IV per call is enough, because only the transcript and the response key have to
    // match what `open_account_response` rebuilds.
    const Bytes iv = protocol::random_bytes(12);
    // The transcript carries the status and time stamp as additional authenticated data, so the
    // opener can check them even though they are not encrypted.
    const Bytes transcript =
        envelope_response_transcript(context.key_id, context.request_id, context.method,
                                     context.path, timestamp, context.nonce_text, status);
    const protocol::AesGcmCiphertext sealed = protocol::aes256_gcm_encrypt(
        context.response_key, iv, transcript, protocol::as_bytes(inner));
    // Uses the same six members as the vector's answer, so only the chosen time stamp and inner
    // text differ from a real answer.
    json::Members answer{{"v", 1},
                         {"request_id", context.request_id},
                         {"timestamp", timestamp},
                         {"iv", protocol::encode_base64url(iv)},
                         {"ciphertext", protocol::encode_base64url(sealed.ciphertext)},
                         {"tag", protocol::encode_base64url(sealed.tag)}};
    return json::serialize(json::Value(std::move(answer)));
}

// The vector's answer with one member replaced (or removed when `value` is empty).
std::string edit_answer(std::string_view name, std::optional<json::Value> value) {
    // Parses with the same outer limits the opener applies, so the edited body starts from exactly
    // what the opener would accept.
    json::Value answer = json::parse(vector_answer_body, envelope_answer_outer_limits);
    json::Members& members = answer.as_object();
    // Only the first member with the given name is dropped; a replacement is appended at the end,
    // so edited answers also arrive in a different member order.
    for (auto it = members.begin(); it != members.end(); ++it) {
        if (it->first == name) {
            members.erase(it);
            break;
        }
    }
    if (value) {
        members.emplace_back(std::string(name), std::move(*value));
    }
    return json::serialize(answer);
}

// A `bits` of 0 selects an EC key on the P-256 curve; any other value is passed as the key size,
// e.g. "RSA" with 2048. The key is written as a PEM SubjectPublicKeyInfo block.
std::string pem_of_new_key(const char* type, unsigned bits) {
    EVP_PKEY* raw = bits != 0 ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, static_cast<size_t>(bits))
                              : EVP_PKEY_Q_keygen(nullptr, nullptr, type, "P-256");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, &EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    // A memory BIO collects the PEM text, and `BIO_get_mem_data` exposes its buffer without
    // copying, so the string is built before `bio` is freed.
    PEM_write_bio_PUBKEY(bio.get(), key.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// With every random input pinned, the body must match the vector's ciphertext and tag byte for
// byte. Only the OAEP-wrapped key can differ, and it is checked by unwrapping it instead.
TEST(EnvelopeSeal, FixedInputsGiveTheIndependentlyComputedCiphertextAndTag) {
    const SealedAccountRequest sealed = seal_account_request(
        vector_key(), vector_method, vector_path, vector_inner, vector_options());

    // The outer body is parsed with explicit limits rather than the answer limits, since the
    // request carries the 384-byte wrapped key as well.
    const json::Value outer = json::parse(sealed.body, {24576, 2, 24576, 0, 16});
    std::vector<std::string> names;
    for (const auto& [name, value] : outer.as_object()) {
        names.push_back(name);
    }
    // Member order is part of the wire format, so the names are compared as an ordered list rather
    // than as a set.
    EXPECT_EQ(names, (std::vector<std::string>{"v", "kid", "request_id", "timestamp", "nonce", "iv",
                                               "encrypted_key", "ciphertext", "tag"}));
    // Re-serialising the parsed body must reproduce it exactly, which rules out extra white space
    // or any other member order.
    EXPECT_EQ(json::serialize(outer), sealed.body) << "written compactly";
    const json::Members& members = outer.as_object();
    EXPECT_EQ(json::find_member(members, "v")->as_integer(), 1);
    EXPECT_EQ(json::find_member(members, "kid")->as_string(), vector_kid);
    EXPECT_EQ(json::find_member(members, "request_id")->as_string(), vector_request_id);
    EXPECT_EQ(json::find_member(members, "timestamp")->as_integer(), vector_timestamp);
    EXPECT_EQ(json::find_member(members, "nonce")->as_string(), vector_nonce_text);
    EXPECT_EQ(json::find_member(members, "ciphertext")->as_string(), vector_ciphertext);
    EXPECT_EQ(json::find_member(members, "tag")->as_string(), vector_tag);

    // RSA-3072 gives 3072 / 8 = 384 ciphertext bytes; the unwrapped result must be the pinned
    // master secret 40..5F.
    const Bytes wrapped =
        protocol::decode_base64url(json::find_member(members, "encrypted_key")->as_string());
    ASSERT_EQ(wrapped.size(), rsa3072_ciphertext_bytes);
    EXPECT_EQ(
        rsa_oaep_decrypt(test_support::service_keys().current_envelope_private.get(), wrapped),
        byte_range(0x40, 32));

    // The returned context must carry the pinned identity plus the derived response key, since
    // `open_account_response` needs all of them later.
    EXPECT_EQ(sealed.context.key_id, vector_kid);
    EXPECT_EQ(sealed.context.request_id, vector_request_id);
    EXPECT_EQ(sealed.context.nonce_text, vector_nonce_text);
    EXPECT_EQ(sealed.context.timestamp, vector_timestamp);
    EXPECT_EQ(protocol::to_hex(sealed.context.response_key), vector_response_key_hex);
    // The HKDF salt depends only on the key id and request id, so it can be compared directly with
    // the vector.
    EXPECT_EQ(protocol::to_hex(envelope_hkdf_salt(vector_kid, vector_request_id)), vector_salt_hex);

    // OAEP is randomised: the wrapped secret differs on every call, the rest does not.
    const SealedAccountRequest again = seal_account_request(
        vector_key(), vector_method, vector_path, vector_inner, vector_options());
    // Only the OAEP padding is random, so the two bodies differ while the deterministic AES-GCM
    // ciphertext appears unchanged in both.
    EXPECT_NE(again.body, sealed.body);
    EXPECT_NE(again.body.find(vector_ciphertext), std::string::npos);
}

// With default options, the request id, nonce, time stamp and secret are all generated. Two seals
// of the same request must then differ in every generated field.
TEST(EnvelopeSeal, GeneratesWhatTheCallerLeavesEmpty) {
    const SealedAccountRequest first =
        seal_account_request(vector_key(), "POST", "/api/v1/devices/list", "{}", {});
    const SealedAccountRequest second =
        seal_account_request(vector_key(), "POST", "/api/v1/devices/list", "{}", {});
    EXPECT_TRUE(json::is_canonical_uuid_v4(first.context.request_id));
    EXPECT_NE(first.context.request_id, second.context.request_id);
    EXPECT_NE(first.context.nonce_text, second.context.nonce_text);
    EXPECT_NE(first.context.response_key, second.context.response_key);
    // The time stamp is only checked to be above a fixed floor, which shows it came from the clock
    // rather than staying at zero.
    EXPECT_GT(first.context.timestamp, 1700000000);
    EXPECT_EQ(first.context.response_key.size(), 32U);
}

// Each case starts from the vector inputs and spoils exactly one of them, so the message it gets
// names that one check.
TEST(EnvelopeSeal, RefusesBadInputsBeforeEncrypting) {
    using Edit = std::function<void(HttpEnvelopeKey&, std::string&, std::string&, std::string&,
                                    EnvelopeRequestOptions&)>;
    struct Case {
        const char* name;
        Edit edit;
        const char* error;
    };
    const std::string part(5454, 'a');
    const std::string max_inner =
        "{\"a\":\"" + part + "\",\"b\":\"" + part + "\",\"c\":\"" + part + "\"}";
    // Size refusals cover both ends: one byte over the limit and an empty text share the same
    // message.
    const Case cases[] = {
        {"key id with a space", [](auto& k, auto&, auto&, auto&, auto&) { k.key_id = "a b"; },
         "HTTP envelope key id is invalid."},
        {"lower-case method", [](auto&, auto& m, auto&, auto&, auto&) { m = "post"; },
         "HTTP envelope method must be canonical uppercase ASCII."},
        {"empty method", [](auto&, auto& m, auto&, auto&, auto&) { m.clear(); },
         "HTTP envelope method must be canonical uppercase ASCII."},
        {"upper-case path", [](auto&, auto&, auto& p, auto&, auto&) { p = "/api/v1/Devices"; },
         "HTTP envelope path is not canonical."},
        {"inner JSON one byte over",
         [&](auto&, auto&, auto&, auto& i, auto&) { i = max_inner + " "; },
         "HTTP envelope inner JSON is outside the allowed size."},
        {"empty inner JSON", [](auto&, auto&, auto&, auto& i, auto&) { i.clear(); },
         "HTTP envelope inner JSON is outside the allowed size."},
        {"upper-case request id",
         [](auto&, auto&, auto&, auto&, auto& o) {
             o.request_id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
         },
         "HTTP envelope request id must be a canonical UUID."},
        {"negative time stamp", [](auto&, auto&, auto&, auto&, auto& o) { o.timestamp = -5; },
         "HTTP envelope timestamp must be positive."},
        {"short nonce", [](auto&, auto&, auto&, auto&, auto& o) { o.nonce.resize(15); },
         "HTTP envelope nonce has an invalid length."},
        {"long IV", [](auto&, auto&, auto&, auto&, auto& o) { o.iv.resize(13); },
         "HTTP envelope IV has an invalid length."},
        {"short master secret",
         [](auto&, auto&, auto&, auto&, auto& o) { o.master_secret.resize(31); },
         "HTTP envelope master secret has an invalid length."},
    };
    for (const Case& c : cases) {
        HttpEnvelopeKey key = vector_key();
        std::string method(vector_method);
        std::string path(vector_path);
        std::string inner(vector_inner);
        EnvelopeRequestOptions options = vector_options();
        // The lambda mutates the local copies in place; `options` is then moved into the call, so
        // each case gets a fresh copy from `vector_options`.
        c.edit(key, method, path, inner, options);
        // `error_of` returns the thrown `std::invalid_argument` text, or "no error" when nothing
        // is thrown, so a silent acceptance fails the comparison too.
        const std::string error = error_of<std::invalid_argument>(
            [&] { seal_account_request(key, method, path, inner, std::move(options)); });
        EXPECT_EQ(error, c.error) << c.name;
    }
    // A fractional number is refused even though it is well-formed JSON and well within the size
    // limit.
    EXPECT_THROW(seal_account_request(vector_key(), "POST", "/a", "{\"a\":1.5}", {}),
                 std::invalid_argument);
    // Exactly the limit is accepted; together with the case one byte over, this pins the boundary.
    EXPECT_NO_THROW(seal_account_request(vector_key(), "POST", "/a", max_inner, {}));
    EXPECT_EQ(max_inner.size(), envelope_inner_json_limit_bytes);
}

// Each row gives the method and path with the expected verdict; acceptance is read as `error_of`
// reporting "no error".
TEST(EnvelopeRequestLine, AcceptsOnlyCanonicalMethodsAndPaths) {
    struct Case {
        const char* method;
        std::string path;
        bool accepted;
    };
    // The boundaries shown are a 16-letter method accepted and 17 refused, and a 256-character
    // path ("/" plus 255 letters) accepted and 257 refused. Upper case, empty segments, queries,
    // fragments, underscores, dots and relative paths are all refused.
    const Case cases[] = {
        {"POST", "/api/v1/devices/pairing/approve", true},
        {"POST", "/", true},
        {"ABCDEFGHIJKLMNOP", "/a", true},
        {"ABCDEFGHIJKLMNOPQ", "/a", false},
        {"POST", "/" + std::string(255, 'a'), true},
        {"POST", "/" + std::string(256, 'a'), false},
        {"POST", "/api/v1/Devices", false},
        {"POST", "/api//v1", false},
        {"POST", "/api/v1?x", false},
        {"POST", "/api/v1#x", false},
        {"POST", "/api/v1_x", false},
        {"POST", "/api/v1.x", false},
        {"POST", "/api/../x", false},
        {"POST", "api/v1", false},
        {"POST", "", false},
        {"PO ST", "/a", false},
    };
    for (const Case& c : cases) {
        const std::string error =
            error_of<std::invalid_argument>([&] { check_envelope_request_line(c.method, c.path); });
        // The error text is streamed on failure, so a wrongly refused case shows which check
        // rejected it.
        EXPECT_EQ(error == "no error", c.accepted) << c.method << " " << c.path << ": " << error;
    }
}

// The transcripts are newline-joined fields that begin with a fixed label. The request transcript
// ends with the nonce, and the response transcript also appends the status. The expected strings
// are spelled out so that any change to the format is caught.
TEST(EnvelopeTranscripts, AreTheExactBytesAndCheckTheirInputs) {
    const Bytes request = envelope_request_transcript("k1", std::string(vector_request_id), "POST",
                                                      "/a", 17, vector_nonce_text);
    EXPECT_EQ(std::string(request.begin(), request.end()),
              "BM-HTTP-ENC-1\nk1\n" + std::string(vector_request_id) + "\nPOST\n/a\nrequest\n17\n" +
                  std::string(vector_nonce_text));
    const Bytes response = envelope_response_transcript("k1", std::string(vector_request_id),
                                                        "POST", "/a", 18, vector_nonce_text, 599);
    EXPECT_EQ(std::string(response.begin(), response.end()),
              "BM-HTTP-ENC-1\nk1\n" + std::string(vector_request_id) +
                  "\nPOST\n/a\nresponse\n18\n" + std::string(vector_nonce_text) + "\n599");

    const std::string identity = "HTTP envelope request identity is invalid.";
    // A status of 600 lies outside the accepted range and is reported as an identity error, not a
    // status error.
    EXPECT_EQ(error_of<std::invalid_argument>([&] {
                  envelope_response_transcript("k1", vector_request_id, "POST", "/a", 1,
                                               vector_nonce_text, 600);
              }),
              identity);
    // A time stamp of 0 is refused with the same identity message as the bad status.
    EXPECT_EQ(error_of<std::invalid_argument>([&] {
                  envelope_request_transcript("k1", vector_request_id, "POST", "/a", 0,
                                              vector_nonce_text);
              }),
              identity);
    EXPECT_EQ(error_of<std::invalid_argument>([&] {
                  envelope_request_transcript("k 1", vector_request_id, "POST", "/a", 1,
                                              vector_nonce_text);
              }),
              "HTTP envelope key id is invalid.");
    // The nonce text is decoded and its length checked; this 20-character value decodes to the
    // wrong size.
    EXPECT_EQ(error_of<std::invalid_argument>([&] {
                  envelope_request_transcript("k1", vector_request_id, "POST", "/a", 1,
                                              "AAECAwQFBgcICQoLDA0O");
              }),
              "base64url field has an unexpected decoded length.");
}

// The vector's answer was sealed outside this code, so opening it checks the key derivation,
// transcript and AES-GCM together.
TEST(EnvelopeOpen, OpensTheIndependentlySealedAnswerInAnyMemberOrder) {
    EXPECT_EQ(open_account_response(vector_context(), vector_answer_status, vector_answer_body),
              vector_answer_inner);
}

// Each case changes one thing, either in the context or in the body, and pins the exact message.
// This shows which check runs first, such as the request id match before decryption.
TEST(EnvelopeOpen, RefusesEveryDefectOfTheAnswer) {
    const std::string auth_failed = "encrypted payload authentication failed.";
    struct Case {
        const char* name;
        std::function<void(EnvelopeResponseContext&)> edit_context;
        int status;
        std::string body;
        std::string error;
    };
    // A no-op edit for cases that alter only the status or the body.
    const auto same = [](EnvelopeResponseContext&) {};
    const std::string body(vector_answer_body);
    std::string upper_id(vector_request_id);
    // Setting the first character to 'F' makes an id that differs from the vector's only in case,
    // which must not match.
    upper_id[0] = 'F';
    // Structural and type errors are reported before decryption. Path, nonce or status changes
    // leave the body intact and surface only as AES-GCM authentication failures, because those
    // values are bound through the transcript. A request id change is caught earlier, because the
    // body repeats it.
    const Case cases[] = {
        {"empty body", same, 200, "", "HTTP envelope response context or size is invalid."},
        {"body over 24576 bytes", same, 200, body + std::string(24577 - body.size(), ' '),
         "HTTP envelope response context or size is invalid."},
        {"short response key", [](auto& c) { c.response_key.resize(31); }, 200, body,
         "HTTP envelope response context or size is invalid."},
        {"not an object", same, 200, "[1]", "HTTP envelope response must be an object."},
        {"extra member", same, 200, edit_answer("kid", json::Value("x")),
         "HTTP envelope response has unexpected members."},
        {"missing tag", same, 200, edit_answer("tag", std::nullopt),
         "HTTP envelope response has unexpected members."},
        {"version 2", same, 200, edit_answer("v", json::Value(2)),
         "HTTP envelope response version is unsupported."},
        {"version as text", same, 200, edit_answer("v", json::Value("1")), "v must be an integer."},
        {"request id differing by case", same, 200,
         edit_answer("request_id", json::Value(upper_id)),
         "HTTP envelope response request id does not match."},
        {"request id as number", same, 200, edit_answer("request_id", json::Value(5)),
         "request_id must be a string."},
        {"time stamp 0", same, 200, edit_answer("timestamp", json::Value(0)),
         "timestamp must be positive."},
        {"time stamp as text", same, 200, edit_answer("timestamp", json::Value("1")),
         "timestamp must be an integer."},
        {"IV of 11 bytes", same, 200, edit_answer("iv", json::Value("YGFiY2RlZmdoaWo")),
         "base64url field has an unexpected decoded length."},
        {"tag as number", same, 200, edit_answer("tag", json::Value(1)), "tag must be a string."},
        {"tampered tag", same, 200, edit_answer("tag", json::Value("ctZmahAD50ODR2QjVnltOg")),
         auth_failed},
        {"sealed for 200, delivered with 500", same, 500, body, auth_failed},
        {"status outside 100..599", same, 600, body, "HTTP envelope request identity is invalid."},
        {"other path", [](auto& c) { c.path = "/api/v1/auth/logout"; }, 200, body, auth_failed},
        {"other nonce", [](auto& c) { c.nonce_text = "AAECAwQFBgcICQoLDA0OEA"; }, 200, body,
         auth_failed},
        {"other request id", [](auto& c) { c.request_id = "1f8fad5b-d9cb-469f-a165-70867728950e"; },
         200, body, "HTTP envelope response request id does not match."},
    };
    // Each case rebuilds the context from the vector before editing, so edits never leak into
    // later cases.
    for (const Case& c : cases) {
        EnvelopeResponseContext context = vector_context();
        c.edit_context(context);
        EXPECT_EQ(error_of<std::invalid_argument>(
                      [&] { open_account_response(context, c.status, c.body); }),
                  c.error)
            << c.name;
    }
}

// Time stamps of 5 and of 4102444800 are both accepted, so opening never compares the answer's
// time stamp with the clock. The inner text is still parsed and depth-checked after decryption.
TEST(EnvelopeOpen, ChecksTheDecryptedTextButNotTheClock) {
    const EnvelopeResponseContext context = vector_context();
    const std::int64_t year_2100 = 4102444800;
    // A 404 answer opens normally because the status is only bound into the transcript, not
    // required to be 2xx.
    EXPECT_EQ(open_account_response(context, 404, seal_answer(context, 404, year_2100, "{}")),
              "{}");
    // Only the prefix is checked: any JSON syntax error message from the inner parse starts with
    // "JSON".
    EXPECT_EQ(error_of<std::invalid_argument>([&] {
                  open_account_response(context, 200, seal_answer(context, 200, 5, "{\"a\":}"));
              }).rfind("JSON", 0),
              0U);
    const std::string too_deep = "[[[[[[[[[[1]]]]]]]]]]";
    // Ten nested arrays go beyond the depth the inner JSON may use, although the text is tiny.
    EXPECT_EQ(error_of<std::invalid_argument>([&] {
                  open_account_response(context, 200, seal_answer(context, 200, 5, too_deep));
              }),
              "JSON nesting is too deep.");
}

// The PEM decoder takes exactly one SubjectPublicKeyInfo block, with CRLF line ends and white
// space around it allowed. Anything else around the block, a second block, a PKCS#1 block, a
// damaged body or a key other than RSA-3072 is refused with a specific message.
TEST(EnvelopePem, AcceptsOneBlockWithSurroundingWhiteSpaceOnly) {
    const std::string pem = test_support::service_keys().current_envelope.public_key_pem;
    std::string crlf;
    // Inserts a carriage return before each line feed, giving a CRLF copy of the same PEM.
    for (char c : pem) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    // Surrounding white space and CRLF line ends must decode to the same key as the plain PEM.
    EXPECT_EQ(decode_rsa_public_key_pem(" \t\r\n" + crlf + "\n\n"), decode_rsa_public_key_pem(pem));
    EXPECT_EQ(rsa_oaep_sha256_encrypt(crlf, byte_range(1, 32)).size(), rsa3072_ciphertext_bytes);

    std::string broken_body = pem;
    // The "-----BEGIN PUBLIC KEY-----\n" header is 27 characters, so index 40 lands inside the
    // base64 body.
    broken_body[40] = '*';
    // Fresh keys of the wrong size and of the wrong type let the test reach the RSA-3072 check
    // with otherwise valid PEM.
    const std::string rsa2048 = pem_of_new_key("RSA", 2048);
    const std::string ec = pem_of_new_key("EC", 0);
    struct Case {
        const char* name;
        std::string pem;
        std::string error;
    };
    const std::string one_block = "RSA public key must be one PEM SubjectPublicKeyInfo block.";
    // Text before the block is reported with the same trailing-data message as text after it.
    const Case cases[] = {
        {"text before the block", "key:\n" + pem, "RSA public key PEM has trailing data."},
        {"text after the block", pem + "x", "RSA public key PEM has trailing data."},
        {"two blocks", pem + pem, one_block},
        {"no end marker", pem.substr(0, pem.find("-----END")), one_block},
        {"end before begin", "-----END PUBLIC KEY-----\n-----BEGIN PUBLIC KEY-----\n", one_block},
        {"PKCS#1 block", "-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n",
         one_block},
        {"body not base64", broken_body, "RSA public key PEM could not be decoded."},
        {"empty body", "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n",
         "RSA public key PEM could not be decoded."},
        {"not a key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
         "RSA SubjectPublicKeyInfo is invalid."},
        {"RSA-2048", rsa2048, "Brenmarlow HTTP envelope requires an RSA-3072 public key."},
        {"P-256", ec, "Brenmarlow HTTP envelope requires an RSA-3072 public key."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of<std::invalid_argument>(
                      [&] { rsa_oaep_sha256_encrypt(c.pem, byte_range(1, 32)); }),
                  c.error)
            << c.name;
    }
    // An empty plaintext is refused before any encryption happens.
    EXPECT_EQ(error_of<std::invalid_argument>([&] { rsa_oaep_sha256_encrypt(pem, {}); }),
              "RSA-OAEP plaintext cannot be empty.");
}

TEST(EnvelopeHkdf, MatchesRfc5869AndHandlesTheEmptySalt) {
    // RFC 5869 test case 1; the first 32 bytes of its 42-byte output.
    const Bytes ikm(22, 0x0b);
    const Bytes salt = byte_range(0x00, 13);
    const Bytes info = byte_range(0xf0, 10);
    EXPECT_EQ(protocol::to_hex(hkdf_sha256(ikm, salt, info)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
    // An empty salt must behave exactly like 32 zero bytes, the hash length of SHA-256.
    const Bytes zero_salt(32, 0);
    EXPECT_EQ(hkdf_sha256(ikm, {}, info), hkdf_sha256(ikm, zero_salt, info));
    // Deriving from the pinned master secret, the vector's salt and the request info label must
    // give the vector's request key, which ties the HKDF to the envelope.
    EXPECT_EQ(
        protocol::to_hex(hkdf_sha256(byte_range(0x40, 32), protocol::from_hex(vector_salt_hex),
                                     protocol::as_bytes(envelope_request_key_info))),
        vector_request_key_hex);
    // Empty input keying material is refused with a bounds error rather than deriving a key.
    EXPECT_EQ(error_of<std::invalid_argument>([&] { hkdf_sha256({}, salt, info); }),
              "HKDF-SHA256 inputs are outside the supported bounds.");
}

}  // namespace
}  // namespace brenmarlow::account
