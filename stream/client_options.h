#pragma once
// ClientOptions: the one record every part of BrenmarlowClient reads, with its defaults. A plain
// value, filled once at start-up and then passed by const reference for the life of the process.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/endpoint.h"
#include "protocol/net/discovery.h"
#include "protocol/net/transport_security.h"

namespace brenmarlow::client {

enum class ClientMode : std::int32_t { host = 0, viewer = 1 };
enum class InputRequestPolicy : std::int32_t { prompt = 0, grant = 1, deny = 2 };
using TransportEncryptionMode = net::TransportEncryptionMode;
enum class StreamBackend : std::int32_t { auto_select = 0, legacy_relay = 1, webrtc = 2 };

// The fields in their documented order; ClientOptions adds the secret wiping.
struct ClientOptionFields {
    ClientMode mode = ClientMode::host;
    protocol::Endpoint server{"127.0.0.1", protocol::default_relay_port};
    bool server_explicit = false;
    bool prefer_lan = false;
    bool auto_server = true;
    protocol::Endpoint auto_server_listen{"127.0.0.1", protocol::default_relay_port};
    bool allow_unsafe_public_relay = false;
    std::string device_id;
    std::string target;
    std::string send_file;
    std::string stream_policy_file;
    std::string window_title_utf8;
    std::string receive_dir;
    std::vector<std::string> allow_viewers;
    std::vector<std::string> grant_input_to;
    InputRequestPolicy input_request_policy = InputRequestPolicy::prompt;
    bool request_input_on_start = false;
    bool fullscreen = false;
    std::string token{net::default_relay_token};
    std::string token_file;
    std::string device_token;
    std::string device_token_file;
    TransportEncryptionMode transport_encryption = TransportEncryptionMode::disabled;
    std::string transport_secret;
    std::string transport_secret_file;
    std::string config_path;
    StreamBackend stream_backend = StreamBackend::auto_select;
    std::int32_t reconnect_attempts = 0;
    std::int32_t reconnect_delay_ms = 1000;
    std::int32_t reconnect_max_delay_ms = 5000;
    bool require_agent_authorization = false;
    bool keep_awake = true;
    bool remote_input_enabled = true;
    std::int32_t capture_fps = 10;
    std::int32_t jpeg_quality = 70;
    std::string capture_monitor = "primary";
    std::string capture_backend = "auto";
    std::string video_codec = "auto";
    std::int32_t video_bitrate_kbps = 1500;
    std::int32_t video_keyframe_interval_ms = 1000;
};

// Copyable and movable like its fields, except that the secrets (token, device token, transport
// secret) are overwritten before their memory is released: on destruction, before assignment,
// and in the source of a move.
struct ClientOptions : ClientOptionFields {
    ClientOptions() = default;
    ClientOptions(const ClientOptions& other) = default;
    ClientOptions(ClientOptions&& other) noexcept;
    ClientOptions& operator=(const ClientOptions& other);
    ClientOptions& operator=(ClientOptions&& other) noexcept;
    ~ClientOptions();

    void wipe_secrets() noexcept;
};

}  // namespace brenmarlow::client
