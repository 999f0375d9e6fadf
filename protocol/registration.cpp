/*
 * Builds the line-based registration payload a client sends to the relay, and the signing texts
 * both sides hash to prove knowledge of a shared or device token. encode_registration checks the
 * diagnostic fields, chooses or takes a nonce and timestamp, then write_registration emits
 * "key=value" lines in a fixed order: identity, proofs or an empty token line, the agent control
 * version, option lines, then diagnostics. Option lines are built once and used both in the
 * payload and in the signing texts, so proofs cover the same bytes that are sent.
 * registration_proof_matches is the checking side: it recomputes a signing text's HMAC and
 * compares it with a received proof.
 */
#include "protocol/registration.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "protocol/crypto/crypto.h"
#include "protocol/crypto/encoding.h"
#include "protocol/support.h"

namespace brenmarlow::protocol {
namespace {

// Keys carry their own '=', so each call adds exactly one line ending in LF; ("role=", "x")
// appends "role=x\n".
void append_line(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    out += value;
    out += '\n';
}

// Numbers are written in decimal, so 42 becomes the line "key=42".
void append_line(std::string& out, std::string_view key, std::uint64_t value) {
    append_line(out, key, std::to_string(value));
}

// A proof is the hex HMAC-SHA256 of the text under the secret; its 32-byte digest gives the 64
// characters registration_proof_matches requires.
std::string sign(std::string_view secret, std::string_view text) {
    return hmac_sha256_hex(as_bytes(secret), as_bytes(text));
}

// The checker must rebuild these lines byte for byte, so the order of kind, role, device, target
// and nonce is part of what gets signed.
void append_register_header(std::string& out, std::string_view first_line,
                            RegistrationProofKind kind, const RegistrationSigningFields& fields) {
    out += first_line;
    out += '\n';
    append_line(out, "kind=", registration_proof_kind_text(kind));
    append_line(out, "role=", fields.role);
    append_line(out, "device=", fields.device);
    append_line(out, "target=", fields.target);
    append_line(out, "auth_nonce=", fields.auth_nonce);
}

// Runs before any output is built, so an oversized or non-printable diagnostic throws and produces
// no payload.
void check_diagnostics(const RegistrationInputs& inputs) {
    check_registration_diagnostic(inputs.client_build, client_build_limit_bytes, "client_build");
    check_registration_diagnostic(inputs.video_codec_probe, video_codec_probe_limit_bytes,
                                  "video_codec_probe");
}

// Expects checked diagnostics and, with a shared token, a non-empty nonce.
std::string write_registration(const RegistrationInputs& inputs, const RegistrationAuth& auth) {
    std::vector<std::string> codec_names;
    codec_names.reserve(inputs.video_codecs.size());
    for (const VideoCodec codec : inputs.video_codecs) {
        codec_names.emplace_back(video_codec_name(codec));
    }
    // Built once here and stored in the signing fields, so each proof covers exactly the option
    // bytes appended later.
    std::string option_lines;
    append_registration_options(option_lines, inputs.allow_viewers, inputs.grant_input,
                                codec_names);

    std::string payload;
    // Only presizes the buffer; the payload may grow past this.
    payload.reserve(512 + option_lines.size() + inputs.client_build.size() +
                    inputs.video_codec_probe.size());
    append_line(payload, "role=", inputs.role);
    append_line(payload, "device=", inputs.device);
    append_line(payload, "target=", inputs.target);

    const RegistrationSigningFields fields{inputs.role,     inputs.device,          inputs.target,
                                           auth.auth_nonce, auth.auth_timestamp_ms, option_lines};
    // The v1 and v2 proofs differ only in whether the timestamp is signed. Device proofs are added
    // only when a shared token is present too; a device token alone sends neither proof.
    if (!inputs.token.empty()) {
        append_line(payload, "auth_nonce=", auth.auth_nonce);
        append_line(payload, "auth_timestamp_ms=", auth.auth_timestamp_ms);
        const auto shared = RegistrationProofKind::shared_token;
        append_line(payload,
                    "token_proof=", sign(inputs.token, register_v1_signing_text(shared, fields)));
        append_line(payload, "token_proof_v2=",
                    sign(inputs.token, register_v2_signing_text(shared, fields)));
        if (!inputs.device_token.empty()) {
            const auto device = RegistrationProofKind::device_token;
            append_line(payload, "device_token_proof=",
                        sign(inputs.device_token, register_v1_signing_text(device, fields)));
            append_line(payload, "device_token_proof_v2=",
                        sign(inputs.device_token, register_v2_signing_text(device, fields)));
        }
    } else {
        // The token itself is never sent; this empty line stands for registering without a shared
        // token.
        append_line(payload, "token=", "");
    }

    // A version of 0 omits both lines, and the capability proof needs the shared token as its key.
    if (inputs.agent_control_version != 0) {
        append_line(payload, "agent_control_version=", inputs.agent_control_version);
        if (!inputs.token.empty()) {
            append_line(payload, "agent_control_capability_proof=",
                        sign(inputs.token,
                             agent_control_signing_text(fields, inputs.agent_control_version)));
        }
    }

    // Options follow the proofs; diagnostics come last and only when non-empty.
    payload += option_lines;
    if (!inputs.client_build.empty()) {
        append_line(payload, "client_build=", inputs.client_build);
    }
    if (!inputs.video_codec_probe.empty()) {
        append_line(payload, "video_codec_probe=", inputs.video_codec_probe);
    }
    return payload;
}

}  // namespace

// The timestamp is clamped at 0, so a clock reading before the epoch gives 0 rather than wrapping
// to a huge unsigned value.
RegistrationAuth new_registration_auth() {
    RegistrationAuth auth;
    auth.auth_nonce = "v2:" + random_hex_nonce();
    auth.auth_timestamp_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(unix_time_ms(), 0));
    return auth;
}

// A length exactly at the limit passes. Only bytes 32 to 126 are accepted, so LF, tab and any
// non-ASCII byte are refused, which keeps each diagnostic on one line.
void check_registration_diagnostic(std::string_view text, std::size_t size_limit,
                                   std::string_view field_name) {
    if (text.size() > size_limit) {
        throw std::invalid_argument(std::string(field_name) +
                                    " exceeds the registration diagnostic size limit.");
    }
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte > 126) {
            throw std::invalid_argument(std::string(field_name) +
                                        " contains a non-printable character.");
        }
    }
}

void append_registration_options(std::string& out, std::span<const std::string> allow_viewers,
                                 std::span<const std::string> grant_input,
                                 std::span<const std::string> video_codec_names) {
    for (const std::string& viewer : allow_viewers) {
        append_line(out, "allow_viewer=", viewer);
    }
    for (const std::string& device : grant_input) {
        append_line(out, "grant_input=", device);
    }
    for (const std::string& name : video_codec_names) {
        append_line(out, "video_codec=", name);
    }
}

// A value outside the two enumerators skips both cases and reaches the throw.
std::string_view registration_proof_kind_text(RegistrationProofKind kind) {
    switch (kind) {
        case RegistrationProofKind::shared_token:
            return "shared-token";
        case RegistrationProofKind::device_token:
            return "device-token";
    }
    throw std::invalid_argument("Unknown registration proof kind.");
}

std::string register_v1_signing_text(RegistrationProofKind kind,
                                     const RegistrationSigningFields& fields) {
    std::string text;
    append_register_header(text, "brenmarlow.register.v1", kind, fields);
    text += fields.option_lines;
    return text;
}

// Same as v1 except for the timestamp line, which sits between the nonce and the options.
std::string register_v2_signing_text(RegistrationProofKind kind,
                                     const RegistrationSigningFields& fields) {
    std::string text;
    append_register_header(text, "brenmarlow.register.v2", kind, fields);
    append_line(text, "auth_timestamp_ms=", fields.auth_timestamp_ms);
    text += fields.option_lines;
    return text;
}

// Unlike the register texts, this has no kind line and no option lines, but it does sign the
// version number.
std::string agent_control_signing_text(const RegistrationSigningFields& fields,
                                       std::uint32_t agent_control_version) {
    std::string text = "brenmarlow.register.agent-control.v1\n";
    append_line(text, "role=", fields.role);
    append_line(text, "device=", fields.device);
    append_line(text, "target=", fields.target);
    append_line(text, "auth_nonce=", fields.auth_nonce);
    append_line(text, "auth_timestamp_ms=", fields.auth_timestamp_ms);
    append_line(text, "agent_control_version=", agent_control_version);
    return text;
}

// A proof of the wrong shape, or an empty secret, returns false without computing the HMAC, and no
// input makes this throw.
bool registration_proof_matches(std::string_view secret, std::string_view signing_text,
                                std::string_view proof) {
    if (secret.empty() || proof.size() != 64 ||
        !std::all_of(proof.begin(), proof.end(), is_hex_digit)) {
        return false;
    }
    return constant_time_equal(sign(secret, signing_text), proof);
}

// A fresh nonce and time are drawn only when a shared token will sign them.
std::string encode_registration(const RegistrationInputs& inputs) {
    check_diagnostics(inputs);
    // A registration without shared token carries no nonce and no time.
    return write_registration(inputs,
                              inputs.token.empty() ? RegistrationAuth{} : new_registration_auth());
}

// Without a shared token, the given auth is never written, so an empty nonce is refused only when
// a token is set.
std::string encode_registration(const RegistrationInputs& inputs, const RegistrationAuth& auth) {
    check_diagnostics(inputs);
    if (!inputs.token.empty() && auth.auth_nonce.empty()) {
        throw std::invalid_argument("Registration auth nonce cannot be empty.");
    }
    return write_registration(inputs, auth);
}

}  // namespace brenmarlow::protocol
