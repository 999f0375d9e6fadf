#pragma once
// The service's side of the encrypted account envelope: open a request body with the private
// half of the envelope key its `kid` names, and seal an answer for that caller under the
// response key. The transcripts, key derivation and AES-GCM are the clients' own code; only
// RSA-OAEP decryption is added here.
//
// Free functions without state, reentrant from any thread. The response key is wiped when the
// opened request dies.

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "account/http/envelope.h"

struct evp_pkey_st;

namespace brenmarlow::local_account {

using protocol::Bytes;

// The private half of one envelope key.
struct EnvelopePrivateKey {
    std::string key_id;
    std::shared_ptr<evp_pkey_st> key;  // RSA-3072
};

// A body that cannot be opened: not an envelope, an unknown key id, or one that fails
// decryption. The text names the defect and never carries request bytes.
class EnvelopeRefused : public std::invalid_argument {
  public:
    enum class Reason { malformed, unknown_key, undecryptable };
    EnvelopeRefused(Reason reason, const std::string& text)
        : std::invalid_argument(text), reason_(reason) {}
    Reason reason() const noexcept { return reason_; }

  private:
    Reason reason_;
};

struct OpenedRequest {
    std::string kid;
    std::string request_id;
    std::string method;
    std::string path;
    std::string nonce_text;
    std::int64_t timestamp = 0;
    std::string inner_json;  // strict JSON under the request limits
    Bytes response_key;      // 32 bytes

    OpenedRequest() = default;
    OpenedRequest(const OpenedRequest&) = default;
    OpenedRequest& operator=(const OpenedRequest&) = default;
    OpenedRequest(OpenedRequest&&) = default;
    OpenedRequest& operator=(OpenedRequest&&) = default;
    ~OpenedRequest();
};

// Largest request body the service reads.
inline constexpr std::size_t service_request_body_limit_bytes = 32768;

// Throws EnvelopeRefused for every defect of the body.
OpenedRequest open_service_request(std::span<const EnvelopePrivateKey> keys,
                                   std::string_view method, std::string_view path,
                                   std::string_view body);

// The answer envelope's six members in the order the service writes them.
strict_json::Members seal_service_answer_members(const OpenedRequest& request, int http_status,
                                                 std::string_view inner_json,
                                                 std::int64_t timestamp);
std::string seal_service_answer(const OpenedRequest& request, int http_status,
                                std::string_view inner_json, std::int64_t timestamp);

// RSA-OAEP (SHA-256, MGF1-SHA-256, empty label); std::invalid_argument when it fails.
Bytes rsa_oaep_sha256_decrypt(evp_pkey_st* key, protocol::ByteView ciphertext);

}  // namespace brenmarlow::local_account
