#pragma once
// Delays and periods of the client's entry. Pure functions except diagnostic_timing_enabled,
// which reads the environment once per process; all safe from any thread.

#include <cstdint>
#include <string_view>

#include "stream/client_options.h"

namespace brenmarlow::client {

// min(reconnect_max_delay_ms, reconnect_delay_ms * 2^(attempt - 1)), in 64-bit arithmetic.
std::int64_t reconnect_delay_ms(const ClientOptions& options, std::int32_t attempt);

// How long a viewer whose host left keeps its window open with that notice before it ends
// (the user may close it sooner).
inline constexpr std::int64_t viewer_departure_notice_ms = 10000;

// BRENMARLOW_DIAGNOSTIC_TIMING, read once: on for a value of 1 to 7 characters that does not
// begin with "0".
bool diagnostic_timing_enabled();
bool diagnostic_timing_value_enabled(const char* value);

// 5000 + FNV-1a-32(device id) mod 5001: a period from 5000 to 10000 ms that spreads the LAN
// probes of many hosts.
std::int64_t lan_monitor_interval_ms(std::string_view device_id);

}  // namespace brenmarlow::client
