#pragma once
// The registration payload as the relay reads it, and the checks of the token proofs it
// carries. Pure functions without clock or memory of earlier proofs (the registry refuses
// replays); safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/video_codec.h"
#include "server/server_options.h"

namespace brenmarlow::server {

// Strings are the bytes as received; a presence flag records that a line with the key exists,
// whatever its value.
struct RelayRegistrationFields {
    std::string role;
    std::string device;
    std::string target;
    std::string token;  // legacy plain shared token
    std::vector<std::string> allow_viewer;
    std::vector<std::string> grant_input;
    std::string session_id;    // set by the connection service, never by the reader
    std::string device_token;  // legacy plain device token
    std::string auth_nonce;
    std::string token_proof;
    std::string device_token_proof;
    std::vector<protocol::VideoCodec> video_codecs;  // deduplicated, first occurrence order
    std::uint64_t auth_timestamp_ms = 0;
    bool has_auth_nonce = false;
    bool has_token_proof = false;
    bool has_device_token_proof = false;
    bool has_auth_timestamp_ms = false;
    std::string token_proof_v2;
    std::string device_token_proof_v2;
    bool has_token_proof_v2 = false;
    bool has_device_token_proof_v2 = false;
    std::uint32_t agent_control_version = 0;
    std::string agent_control_capability_proof;
    bool has_agent_control_version = false;
    bool has_agent_control_capability_proof = false;
    std::string client_build;
    std::string video_codec_probe;
    // Every "video_codec=" value exactly as received. The proofs sign these lines, so an
    // accepted alias or a repeated codec must be verified as sent. A record built by hand
    // leaves it empty and its proofs are checked over the names of `video_codecs`.
    std::vector<std::string> video_codec_names;
};

// A plain value like its fields, except that the plain tokens are overwritten before their
// memory is released: on destruction, before assignment and in the source of a move.
struct RelayRegistration : RelayRegistrationFields {
    RelayRegistration() = default;
    RelayRegistration(const RelayRegistration& other) = default;
    RelayRegistration(RelayRegistration&& other) noexcept;
    RelayRegistration& operator=(const RelayRegistration& other);
    RelayRegistration& operator=(RelayRegistration&& other) noexcept;
    ~RelayRegistration();

    void wipe_secrets() noexcept;
};

// Throws std::invalid_argument for a bad codec, timestamp, agent-control version or
// diagnostic text, in that order.
RelayRegistration parse_registration(std::string_view payload);
// Throws std::invalid_argument "Invalid registration field: video_codec".
std::vector<protocol::VideoCodec> parse_registration_video_codecs(
    const std::vector<std::string>& names);

// Whether the registration carries any token-proof material (agent-control fields aside).
bool has_optional_registration_fields(const RelayRegistration& registration);

// Version-1 and, for a "v2:" nonce, version-2 proof under the relay's shared token.
bool verify_shared_token_proof(const RelayRegistration& registration,
                               std::string_view shared_token);
// The same under the device's own token.
bool verify_device_token_proof(const RelayRegistration& registration,
                               std::string_view device_token);
bool verify_agent_control_capability_proof(const RelayRegistration& registration,
                                           std::string_view shared_token);

// A registration without any token-proof material whose plain token equals the shared token
// (also when both are empty).
bool uses_plain_shared_token(const RelayRegistration& registration, std::string_view shared_token);
// The device token of a device that has one configured: the plain token when the registration
// carries no device-token proof field, otherwise the proof (both empty count as equal).
bool verify_mapped_device_token(const RelayRegistration& registration,
                                std::string_view mapped_token);

// The token check of a registration that holds no lease: the shared token (plain or proven),
// then the device token (plain or proven) when the device has an entry in `device_tokens`.
bool verify_registration_token(std::string_view shared_token, const DeviceTokenMap& device_tokens,
                               const RelayRegistration& registration);

}  // namespace brenmarlow::server
