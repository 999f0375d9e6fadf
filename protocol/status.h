#pragma once
// Status request (type 11) writer with its proof, and the reader of the relay's status answer
// (type 12). Pure apart from the wall clock and the random source; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brenmarlow::protocol {

// The relay's counters as answered to a status request; the relay writes the lines in this
// order.
struct ServerStatus {
    std::string status;
    std::uint64_t uptime_ms = 0;
    std::uint64_t hosts = 0;
    std::uint64_t viewers = 0;
    std::uint64_t active_connections = 0;
    std::uint64_t relayed_frames = 0;
    std::uint64_t relayed_inputs = 0;
    std::uint64_t relayed_clipboards = 0;
    std::uint64_t relayed_file_messages = 0;
    std::uint64_t relayed_frame_bytes = 0;
    std::uint64_t relayed_input_bytes = 0;
    std::uint64_t relayed_clipboard_bytes = 0;
    std::uint64_t relayed_file_bytes = 0;
    std::uint64_t rejected_registrations = 0;
    std::uint64_t latest_frame_width = 0;
    std::uint64_t latest_frame_height = 0;
    std::uint64_t latest_frame_latency_ms = 0;
    std::uint64_t dropped_frames = 0;
    std::uint64_t reconnected_sessions = 0;
    std::vector<std::string> host_devices;
    std::vector<std::string> viewer_devices;

    bool operator==(const ServerStatus&) const = default;
};

std::string status_v2_signing_text(std::string_view auth_nonce, std::uint64_t auth_timestamp_ms);

// With a token: a fresh nonce, the current time and the proof; without: the line "token=".
std::string encode_status_request(std::string_view token);
// The same with a given nonce and time, which must be fresh for every request the relay sees.
std::string encode_status_request(std::string_view token, std::string_view auth_nonce,
                                  std::uint64_t auth_timestamp_ms);

// Returns a complete record or throws std::invalid_argument "Missing status field: <name>" /
// "Invalid status field: <name>".
ServerStatus decode_status_response(std::string_view payload);

}  // namespace brenmarlow::protocol
