/*
 * Computes the client's reconnect back-off, reads the diagnostic timing switch once per process,
 * and derives a per-device LAN probe period from a hash of the device id.
 */
#include "stream/client_timing.h"

#include <cstdlib>

namespace brenmarlow::client {

std::int64_t reconnect_delay_ms(const ClientOptions& options, std::int32_t attempt) {
    const std::int64_t maximum = options.reconnect_max_delay_ms;
    std::int64_t delay = options.reconnect_delay_ms;
    // Doubling stops at the cap. For example, a delay of 1000, a maximum of 5000 and attempt 4
    // give 2000, then 4000, then 5000. Attempt 1 or lower returns the base delay.
    for (std::int32_t step = 1; step < attempt && delay < maximum; ++step) {
        delay = delay * 2 < maximum ? delay * 2 : maximum;
    }
    return delay;
}

bool diagnostic_timing_value_enabled(const char* value) {
    if (value == nullptr) {
        return false;
    }
    // Characters, not bytes: a UTF-8 continuation byte does not start one.
    std::size_t characters = 0;
    for (const char* c = value; *c != '\0'; ++c) {
        characters += (static_cast<unsigned char>(*c) & 0xC0) != 0x80 ? 1 : 0;
    }
    // For example, "10" has two characters and starts with '1', so it is on; "0" and "12345678"
    // are off.
    return characters >= 1 && characters <= 7 && value[0] != '0';
}

bool diagnostic_timing_enabled() {
    // A function-local static, so getenv runs once, under thread-safe initialisation.
    static const bool enabled =
        diagnostic_timing_value_enabled(std::getenv("BRENMARLOW_DIAGNOSTIC_TIMING"));
    return enabled;
}

std::int64_t lan_monitor_interval_ms(std::string_view device_id) {
    std::uint32_t hash = 2166136261u;
    for (const char c : device_id) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return 5000 + static_cast<std::int64_t>(hash % 5001u);
}

}  // namespace brenmarlow::client
