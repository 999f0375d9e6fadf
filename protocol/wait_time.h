#pragma once
// Deadlines as the whole-millisecond time-outs of poll(), epoll_wait() and socket options. The
// count is rounded up: rounded down, a wait ends up to a millisecond before its deadline, and its
// caller either gives up early or spins on a time-out of 0 until the deadline passes.

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

namespace brenmarlow::protocol {

// Milliseconds in `remaining`, rounded up; 0 when nothing is left; at most `cap_ms`.
template <class Rep, class Period>
constexpr int wait_ms_for(std::chrono::duration<Rep, Period> remaining, int cap_ms = INT_MAX) {
    if (remaining <= remaining.zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
    return static_cast<int>(std::min<std::int64_t>(ms, cap_ms));
}

// Milliseconds from `now` until `deadline`, as wait_ms_for.
template <class Clock, class Duration>
constexpr int wait_ms_until(std::chrono::time_point<Clock, Duration> deadline,
                            std::chrono::time_point<Clock, Duration> now, int cap_ms = INT_MAX) {
    return wait_ms_for(deadline - now, cap_ms);
}

}  // namespace brenmarlow::protocol
