#pragma once
// The client's --config files: key=value lines with "#" comments, 24 keys, paths relative to
// the file, and secrets read from the files the keys name. Functions change only the options
// they are given; safe from any thread. Every failure is std::invalid_argument with one
// sentence, and leaves the options partly updated for the caller to discard.

#include <string>
#include <string_view>

#include "stream/client_options.h"

namespace brenmarlow::client {

// Which of the keys the command-line checks care about a file held. The loader reports them
// per file; the parser ORs them over all files.
struct ConfigKeyFlags {
    bool token = false;
    bool token_file = false;
    bool device_token = false;
    bool device_token_file = false;
    bool transport_secret = false;
    bool transport_secret_file = false;
    bool stream_backend = false;
    bool capture_fps = false;
    bool jpeg_quality = false;
    bool capture_monitor = false;
    bool capture_backend = false;
    bool video_codec = false;
    bool video_bitrate_kbps = false;
    bool video_keyframe_interval_ms = false;
    bool input_request_policy = false;
    bool keep_awake = false;

    ConfigKeyFlags& operator|=(const ConfigKeyFlags& other);
};

// Applies the file at `path` (opened as given, relative to the current folder) to `options`,
// stores the path in config_path, then reads the secret files it names and resolves
// receive_dir against the file's folder.
ConfigKeyFlags load_client_config(ClientOptions& options, const std::string& path);

// One key of a file; `flags` are the current file's.
void apply_client_config_key(ConfigKeyFlags& flags, ClientOptions& options, std::string_view key,
                             std::string_view value);

// protocol::read_secret_file with every failure as std::invalid_argument: a secret the client
// cannot read is a setting error.
std::string read_secret_file(const std::string& path, std::string_view label);

// The text without leading and trailing ASCII white space.
std::string_view trim_ascii_whitespace(std::string_view text);

// Overwrites the old secret before it takes the new value.
void assign_secret(std::string& field, std::string_view value);

// Value parsers shared by the command line and the keys; `name` is the option or key named in
// the refusal.
std::int32_t parse_int_value(std::string_view name, std::string_view text);
bool parse_bool_value(std::string_view name, std::string_view text);
TransportEncryptionMode parse_transport_encryption_mode(std::string_view name,
                                                        std::string_view text);
InputRequestPolicy parse_input_request_policy(std::string_view text);

}  // namespace brenmarlow::client
