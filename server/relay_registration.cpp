/*
 * Reads a registration payload into a RelayRegistration and checks the token proofs it carries.
 * parse_registration fills every field from the key lines and records separately whether each
 * optional line exists, throwing on a bad codec, number or diagnostic text. The verify functions
 * rebuild the text the client signed from role, device, target, nonce, timestamp and option lines,
 * then compare the received proof against it under the shared or the device token.
 * verify_registration_token runs the shared-token check first and the device-token check second.
 * RelayRegistration overwrites its plain token buffers whenever their memory is about to be reused
 * or given up.
 */
#include "server/relay_registration.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "protocol/crypto/crypto.h"
#include "protocol/crypto/encoding.h"
#include "protocol/frame.h"
#include "protocol/registration.h"

namespace brenmarlow::server {
namespace {

using protocol::is_hex_digit;
using protocol::RegistrationProofKind;

// Grows the string to its full capacity first, so that the wipe covers every byte of the buffer,
// including bytes an earlier, longer value left past the current size. clear then leaves the
// string empty.
void wipe_text(std::string& text) noexcept {
    text.resize(text.capacity());
    protocol::secure_wipe(text);
    text.clear();
}

// A line that is present with an empty value still yields a non-null view, so this separates an
// empty value from a missing line; field_text gives "" for both.
bool has_line(std::string_view payload, std::string_view key) {
    return protocol::find_field(payload, key).data() != nullptr;
}

std::string field_text(std::string_view payload, std::string_view key) {
    return std::string(protocol::find_field(payload, key));
}

// A missing line and an empty value both read as 0 without throwing; any other text goes to
// parse_status_uint together with field_name.
std::uint64_t parse_optional_uint(std::string_view value, std::string_view field_name) {
    return value.empty() ? 0 : protocol::parse_status_uint(value, field_name);
}

// A proof is accepted only as exactly 64 hex digits; anything else fails before any proof is
// computed.
bool is_hex64(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), is_hex_digit);
}

// The nonce prefix alone decides whether the version-2 rules apply.
bool is_v2_nonce(std::string_view nonce) { return nonce.starts_with("v2:"); }

// The option lines exactly as the client signed them.
std::string signed_option_lines(const RelayRegistration& registration) {
    std::string lines;
    // The received names are used whenever there are any, so aliases and repeats are signed
    // exactly as sent. They are also used when both lists are empty, which gives the option lines
    // without codecs. Only a record with codecs but no names falls through to rebuilt names: for
    // example, codecs {A} with names {} is signed over video_codec_name(A).
    if (!registration.video_codec_names.empty() || registration.video_codecs.empty()) {
        protocol::append_registration_options(lines, registration.allow_viewer,
                                              registration.grant_input,
                                              registration.video_codec_names);
        return lines;
    }
    std::vector<std::string> names;
    names.reserve(registration.video_codecs.size());
    for (const protocol::VideoCodec codec : registration.video_codecs) {
        names.emplace_back(protocol::video_codec_name(codec));
    }
    protocol::append_registration_options(lines, registration.allow_viewer,
                                          registration.grant_input, names);
    return lines;
}

// Selects which proof fields a check reads. The references point into the registration, so a value
// must not outlive the registration it was built from.
struct ProofParameters {
    RegistrationProofKind kind;
    const std::string& proof_v1;
    const std::string& proof_v2;
    bool has_proof_v2;
};

bool verify_token_proof(const RelayRegistration& registration, std::string_view secret,
                        const ProofParameters& parameters) {
    // An empty secret, an empty nonce or a malformed version-1 proof fails outright. A well-formed
    // version-1 proof is required for both nonce versions.
    if (secret.empty() || registration.auth_nonce.empty() || !is_hex64(parameters.proof_v1)) {
        return false;
    }
    const std::string option_lines = signed_option_lines(registration);
    const protocol::RegistrationSigningFields fields{registration.role,
                                                     registration.device,
                                                     registration.target,
                                                     registration.auth_nonce,
                                                     registration.auth_timestamp_ms,
                                                     option_lines};
    // The version-1 result is computed before the nonce version is looked at. A "v2:" registration
    // must pass it as well as the version-2 proof.
    const bool v1_ok = protocol::registration_proof_matches(
        secret, protocol::register_v1_signing_text(parameters.kind, fields), parameters.proof_v1);

    if (is_v2_nonce(registration.auth_nonce)) {
        // A "v2:" nonce needs a timestamp line with a non-zero value and a well-formed version-2
        // proof line of the kind being checked.
        if (!registration.has_auth_timestamp_ms || registration.auth_timestamp_ms == 0 ||
            !parameters.has_proof_v2 || !is_hex64(parameters.proof_v2)) {
            return false;
        }
        const bool v2_ok = protocol::registration_proof_matches(
            secret, protocol::register_v2_signing_text(parameters.kind, fields),
            parameters.proof_v2);
        return v1_ok && v2_ok;
    }

    // A version-1 nonce beside version-2 material of either kind is a forged downgrade.
    const bool has_v2_material =
        registration.has_auth_timestamp_ms || registration.auth_timestamp_ms != 0 ||
        registration.has_token_proof_v2 || registration.has_device_token_proof_v2 ||
        !registration.token_proof_v2.empty() || !registration.device_token_proof_v2.empty();
    // Any version-2 trace fails this path even when the version-1 proof matches. That covers a
    // timestamp line, a non-zero timestamp, or either kind's version-2 proof line or value.
    return v1_ok && !has_v2_material;
}

// True when either device-token proof line exists or has a value. This decides whether the mapped
// device token is compared as plain text or checked as a proof.
bool has_device_token_proof_fields(const RelayRegistration& registration) {
    return registration.has_device_token_proof || registration.has_device_token_proof_v2 ||
           !registration.device_token_proof.empty() || !registration.device_token_proof_v2.empty();
}

}  // namespace

// After the fields are moved out, the source's token buffers are wiped, so whatever bytes the move
// leaves in the source are overwritten.
RelayRegistration::RelayRegistration(RelayRegistration&& other) noexcept
    : RelayRegistrationFields(std::move(other)) {
    other.wipe_secrets();
}

// The self check keeps the wipe from erasing the very tokens about to be copied. The old tokens
// are wiped before the copy can reuse or release their buffers.
RelayRegistration& RelayRegistration::operator=(const RelayRegistration& other) {
    if (this != &other) {
        wipe_secrets();
        RelayRegistrationFields::operator=(other);
    }
    return *this;
}

// Wipes the destination's old tokens, takes the source's fields, then wipes whatever the move left
// in the source.
RelayRegistration& RelayRegistration::operator=(RelayRegistration&& other) noexcept {
    if (this != &other) {
        wipe_secrets();
        RelayRegistrationFields::operator=(std::move(other));
        other.wipe_secrets();
    }
    return *this;
}

RelayRegistration::~RelayRegistration() { wipe_secrets(); }

// Only the plain token and plain device token are wiped; nonce and proofs are left as they are.
void RelayRegistration::wipe_secrets() noexcept {
    wipe_text(token);
    wipe_text(device_token);
}

// Each name must parse, or the whole list is refused even if the other names are valid. A
// duplicate keeps only its first place, so names A, B, A give [A, B]. An empty list gives an empty
// vector.
std::vector<protocol::VideoCodec> parse_registration_video_codecs(
    const std::vector<std::string>& names) {
    std::vector<protocol::VideoCodec> codecs;
    for (const std::string& name : names) {
        const auto codec = protocol::parse_video_codec(name);
        if (!codec) {
            throw std::invalid_argument("Invalid registration field: video_codec");
        }
        if (std::find(codecs.begin(), codecs.end(), *codec) == codecs.end()) {
            codecs.push_back(*codec);
        }
    }
    return codecs;
}

// Single-value fields go through field_text, so a missing line and an empty value both give "",
// and the has_ flags read below keep the two apart. allow_viewer, grant_input and video_codec keep
// every occurrence.
RelayRegistration parse_registration(std::string_view payload) {
    RelayRegistration registration;
    registration.role = field_text(payload, "role=");
    registration.device = field_text(payload, "device=");
    registration.target = field_text(payload, "target=");
    registration.token = field_text(payload, "token=");
    registration.allow_viewer = protocol::find_all_fields(payload, "allow_viewer=");
    registration.grant_input = protocol::find_all_fields(payload, "grant_input=");
    registration.device_token = field_text(payload, "device_token=");
    registration.auth_nonce = field_text(payload, "auth_nonce=");
    registration.token_proof = field_text(payload, "token_proof=");
    registration.device_token_proof = field_text(payload, "device_token_proof=");
    registration.video_codec_names = protocol::find_all_fields(payload, "video_codec=");
    registration.video_codecs = parse_registration_video_codecs(registration.video_codec_names);
    registration.auth_timestamp_ms = parse_optional_uint(
        protocol::find_field(payload, "auth_timestamp_ms="), "auth_timestamp_ms");
    registration.has_auth_nonce = has_line(payload, "auth_nonce=");
    registration.has_token_proof = has_line(payload, "token_proof=");
    registration.has_device_token_proof = has_line(payload, "device_token_proof=");
    registration.has_auth_timestamp_ms = has_line(payload, "auth_timestamp_ms=");
    registration.token_proof_v2 = field_text(payload, "token_proof_v2=");
    registration.device_token_proof_v2 = field_text(payload, "device_token_proof_v2=");
    registration.has_token_proof_v2 = has_line(payload, "token_proof_v2=");
    registration.has_device_token_proof_v2 = has_line(payload, "device_token_proof_v2=");

    const std::uint64_t version = parse_optional_uint(
        protocol::find_field(payload, "agent_control_version="), "agent_control_version");
    // The value is parsed as 64 bits and narrowed here, so 4294967296 is refused instead of
    // wrapping to 0 in the cast.
    if (version > 0xFFFFFFFFu) {
        throw std::invalid_argument("Invalid status field: agent_control_version");
    }
    registration.agent_control_version = static_cast<std::uint32_t>(version);
    registration.agent_control_capability_proof =
        field_text(payload, "agent_control_capability_proof=");
    registration.has_agent_control_version = has_line(payload, "agent_control_version=");
    registration.has_agent_control_capability_proof =
        has_line(payload, "agent_control_capability_proof=");

    registration.client_build = field_text(payload, "client_build=");
    // Diagnostic texts are only length-checked against their limits; they take no part in any
    // proof.
    protocol::check_registration_diagnostic(registration.client_build,
                                            protocol::client_build_limit_bytes, "client_build");
    registration.video_codec_probe = field_text(payload, "video_codec_probe=");
    protocol::check_registration_diagnostic(registration.video_codec_probe,
                                            protocol::video_codec_probe_limit_bytes,
                                            "video_codec_probe");
    return registration;
}

// Any presence flag or any non-empty nonce, proof or timestamp counts. An empty "auth_nonce=" line
// alone therefore already rules out the plain-token path.
bool has_optional_registration_fields(const RelayRegistration& registration) {
    return registration.has_auth_nonce || registration.has_token_proof ||
           registration.has_device_token_proof || registration.has_auth_timestamp_ms ||
           registration.has_token_proof_v2 || registration.has_device_token_proof_v2 ||
           !registration.auth_nonce.empty() || !registration.token_proof.empty() ||
           !registration.device_token_proof.empty() || !registration.token_proof_v2.empty() ||
           !registration.device_token_proof_v2.empty() || registration.auth_timestamp_ms != 0;
}

bool verify_shared_token_proof(const RelayRegistration& registration,
                               std::string_view shared_token) {
    // The proof kind selects the shared-token signing text and the token_proof fields, so one
    // check cannot pass with the device-token proof.
    return verify_token_proof(registration, shared_token,
                              {RegistrationProofKind::shared_token, registration.token_proof,
                               registration.token_proof_v2, registration.has_token_proof_v2});
}

bool verify_device_token_proof(const RelayRegistration& registration,
                               std::string_view device_token) {
    return verify_token_proof(
        registration, device_token,
        {RegistrationProofKind::device_token, registration.device_token_proof,
         registration.device_token_proof_v2, registration.has_device_token_proof_v2});
}

bool verify_agent_control_capability_proof(const RelayRegistration& registration,
                                           std::string_view shared_token) {
    // A missing version line or a version of 0 fails, whatever proof is sent.
    if (!registration.has_agent_control_version || registration.agent_control_version == 0) {
        return false;
    }
    const std::string& proof = registration.agent_control_capability_proof;
    if (shared_token.empty()) {
        // With no shared token configured there is nothing to sign with, so the capability is
        // accepted only when no proof line is sent at all.
        return !registration.has_agent_control_capability_proof && proof.empty();
    }
    // Otherwise the proof must be well-formed and tied to a non-empty nonce and a non-zero
    // timestamp, whichever nonce version is used.
    if (!registration.has_agent_control_capability_proof || !is_hex64(proof) ||
        registration.auth_nonce.empty() || registration.auth_timestamp_ms == 0) {
        return false;
    }
    // No option lines go into this signing text; the version is passed separately to
    // agent_control_signing_text.
    const protocol::RegistrationSigningFields fields{registration.role,
                                                     registration.device,
                                                     registration.target,
                                                     registration.auth_nonce,
                                                     registration.auth_timestamp_ms,
                                                     {}};
    return protocol::registration_proof_matches(
        shared_token,
        protocol::agent_control_signing_text(fields, registration.agent_control_version), proof);
}

bool uses_plain_shared_token(const RelayRegistration& registration, std::string_view shared_token) {
    // The plain token is allowed only when no proof material at all is present, and the comparison
    // is constant-time.
    return !has_optional_registration_fields(registration) &&
           protocol::constant_time_equal(registration.token, shared_token);
}

bool verify_mapped_device_token(const RelayRegistration& registration,
                                std::string_view mapped_token) {
    // Without any device-token proof field, the plain device_token must equal the mapped token.
    // Any such field, even an empty one, sends the check through the proof instead.
    if (!has_device_token_proof_fields(registration)) {
        return protocol::constant_time_equal(registration.device_token, mapped_token);
    }
    return verify_device_token_proof(registration, mapped_token);
}

bool verify_registration_token(std::string_view shared_token, const DeviceTokenMap& device_tokens,
                               const RelayRegistration& registration) {
    // The shared token passes either as plain text, only without proof material, or as a proof.
    if (!uses_plain_shared_token(registration, shared_token) &&
        !verify_shared_token_proof(registration, shared_token)) {
        return false;
    }
    // A device with no entry in device_tokens needs only the shared-token check.
    const auto entry = device_tokens.find(registration.device);
    return entry == device_tokens.end() || verify_mapped_device_token(registration, entry->second);
}

}  // namespace brenmarlow::server
