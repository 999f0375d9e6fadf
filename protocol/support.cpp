#include "protocol/support.h"

#include <chrono>
#include <cstring>

namespace brenmarlow::protocol {

std::int64_t unix_time_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t find_line_break(const char* bytes, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (bytes[i] == '\r' || bytes[i] == '\n') {
            return static_cast<std::int64_t>(i);
        }
    }
    return -1;
}

std::int64_t atomic_decrement(std::atomic<std::int64_t>& counter) {
    return counter.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace brenmarlow::protocol
