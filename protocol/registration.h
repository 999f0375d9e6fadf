#pragma once
// Registration payload (first frame of a relay connection) and its HMAC-SHA256 proofs. The
// signing texts are shared with the relay, which rebuilds them from the received values.
// Pure apart from the wall clock and the random source; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol/video_codec.h"

namespace brenmarlow::protocol {

inline constexpr std::size_t client_build_limit_bytes = 80;
inline constexpr std::size_t video_codec_probe_limit_bytes = 512;

// What a client registers. The views must stay valid for the call only.
struct RegistrationInputs {
    std::string_view role{};    // "host", "viewer", "host-cursor" or "viewer-cursor"
    std::string_view device{};  // callers pass ids without line breaks; nothing is escaped
    std::string_view target{};  // empty for the host roles
    std::string_view token{};   // shared relay token; empty registers without proofs
    std::span<const std::string> allow_viewers{};
    std::span<const std::string> grant_input{};
    std::string_view device_token{};  // only used together with a shared token
    std::span<const VideoCodec> video_codecs{};
    std::uint32_t agent_control_version = 0;  // 0: none
    std::string_view client_build{};
    std::string_view video_codec_probe{};
};

// The nonce and time that all proofs of one registration share.
struct RegistrationAuth {
    std::string auth_nonce;  // "v2:" and 32 lowercase hex digits
    std::uint64_t auth_timestamp_ms = 0;
};

// A fresh nonce and the current wall-clock time.
RegistrationAuth new_registration_auth();

std::string encode_registration(const RegistrationInputs& inputs);
// The same with given auth material, which must be fresh for every registration the relay
// sees (the relay refuses a replayed nonce).
std::string encode_registration(const RegistrationInputs& inputs, const RegistrationAuth& auth);

// Throws std::invalid_argument field_name + " exceeds the registration diagnostic size limit."
// or field_name + " contains a non-printable character." (bytes outside 32..126).
void check_registration_diagnostic(std::string_view text, std::size_t size_limit,
                                   std::string_view field_name);

// Appends the allow_viewer=, grant_input= and video_codec= lines, in that order. The codec
// names are written as given: a verifier passes the names exactly as received, so that an
// accepted alias or a repeated codec signs the same bytes the client sent.
void append_registration_options(std::string& out, std::span<const std::string> allow_viewers,
                                 std::span<const std::string> grant_input,
                                 std::span<const std::string> video_codec_names);

enum class RegistrationProofKind { shared_token, device_token };
std::string_view registration_proof_kind_text(RegistrationProofKind kind);

// The values every registration signing text covers.
struct RegistrationSigningFields {
    std::string_view role{};
    std::string_view device{};
    std::string_view target{};
    std::string_view auth_nonce{};  // as written in the payload, "v2:" included
    std::uint64_t auth_timestamp_ms = 0;
    std::string_view option_lines{};  // as built by append_registration_options
};

std::string register_v1_signing_text(RegistrationProofKind kind,
                                     const RegistrationSigningFields& fields);
std::string register_v2_signing_text(RegistrationProofKind kind,
                                     const RegistrationSigningFields& fields);
// Has no kind line and no option lines.
std::string agent_control_signing_text(const RegistrationSigningFields& fields,
                                       std::uint32_t agent_control_version);

// Whether proof is the lowercase HMAC-SHA256 hex of signing_text under secret. False for an
// empty secret or a proof that is not 64 hex digits; the comparison takes constant time.
bool registration_proof_matches(std::string_view secret, std::string_view signing_text,
                                std::string_view proof);

}  // namespace brenmarlow::protocol
