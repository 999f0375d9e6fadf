// Opening the account service's encrypted answer: any body either opens to inner JSON or is
// refused with the documented exception. What opens is sealed again under the same key, time
// stamp and IV and must open to the same text.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.h"
#include "account/http/envelope.h"
#include "protocol/crypto/encoding.h"
#include "protocol/json/strict_json.h"

namespace {

using namespace brenmarlow;

// Keep in step with make_corpus.py.
constexpr std::int32_t statuses[] = {200, 201, 400, 401, 409, 429, 500, 503};

// Builds the one request context that every run opens answers against. The nonce is the bytes 0 to
// 15, base64url-encoded, and the response key is 32 bytes of 0x42.
account::EnvelopeResponseContext fuzz_context() {
    account::EnvelopeResponseContext context;
    context.key_id = "fuzz-key-1";
    context.request_id = "3f2b6c1e-8d4a-4f7b-9c2e-5a1d0e6f7b8c";
    context.method = "POST";
    context.path = "/v1/session/check";
    protocol::Bytes nonce(16);
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i);
    context.nonce_text = protocol::encode_base64url(nonce);
    context.timestamp = 1700000000;
    context.response_key.assign(32, 0x42);
    return context;
}

// Seals `inner` again the way the service would. It reads the timestamp and iv from the opened
// body, rebuilds the response transcript from the context, that timestamp and the status, encrypts
// under the same key and iv, and writes a fresh outer object.
std::string reseal(const account::EnvelopeResponseContext& context, int status,
                   std::string_view body, std::string_view inner) {
    const strict_json::Value answer =
        strict_json::parse(body, account::envelope_answer_outer_limits);
    const strict_json::Members& members = answer.as_object();
    std::int64_t timestamp = 0;
    std::string iv_text;
    // The loop keeps the last value seen for each of the two names and ignores other members.
    for (const auto& [name, value] : members) {
        if (name == "timestamp") timestamp = value.as_integer();
        if (name == "iv") iv_text = value.as_string();
    }
    const protocol::Bytes iv = protocol::decode_base64url(iv_text);
    const protocol::Bytes transcript =
        account::envelope_response_transcript(context.key_id, context.request_id, context.method,
                                              context.path, timestamp, context.nonce_text, status);
    const protocol::AesGcmCiphertext sealed = protocol::aes256_gcm_encrypt(
        context.response_key, iv, transcript, protocol::as_bytes(inner));
    return "{\"v\":1,\"request_id\":\"" + context.request_id +
           "\",\"timestamp\":" + std::to_string(timestamp) + ",\"iv\":\"" + iv_text +
           "\",\"ciphertext\":\"" + protocol::encode_base64url(sealed.ciphertext) +
           "\",\"tag\":\"" + protocol::encode_base64url(sealed.tag) + "\"}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no status byte to read.
    if (size == 0) {
        return 0;
    }
    // Built once, on the first call, and reused by every later input.
    static const account::EnvelopeResponseContext context = fuzz_context();
    // The first byte picks the status, e.g. 9 gives 9 % 8 = 1, so 201; the rest of the input is
    // the answer body.
    const int status = statuses[data[0] % std::size(statuses)];
    const std::string_view body = fuzz::input_text(data + 1, size - 1);
    std::string inner;
    try {
        inner = account::open_account_response(context, status, body);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    fuzz::check(inner.size() <= account::envelope_inner_json_limit_bytes, "inner JSON too large");
    try {
        strict_json::parse(inner, account::envelope_inner_json_limits);
    } catch (const std::invalid_argument&) {
        fuzz::fail("opened text is not inner JSON");
    }
    // The status passed to reseal must match the one used to open, because it is part of the
    // transcript.
    const std::string again = reseal(context, status, body, inner);
    fuzz::check(account::open_account_response(context, status, again) == inner,
                "envelope answer round trip");
    return 0;
}
