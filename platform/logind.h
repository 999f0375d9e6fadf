#pragma once
// A small client of systemd-logind's Manager over sd-bus on the system bus (or
// $DBUS_SYSTEM_BUS_ADDRESS). Failures throw std::system_error carrying the errno and the
// method name.
//
// Threading: one LogindClient belongs to one thread at a time.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

struct sd_bus;

namespace brenmarlow::platform {

// The logind session this process belongs to (sd-login), else $XDG_SESSION_ID; std::system_error
// with ENODATA when neither names one.
std::string own_session_id();

class LogindClient {
  public:
    // Connects to the system bus.
    LogindClient();
    ~LogindClient();
    LogindClient(const LogindClient&) = delete;
    LogindClient& operator=(const LogindClient&) = delete;

    // Inhibit(what, who, why, mode): the inhibitor lasts while the returned descriptor (and
    // every copy of it) stays open.
    UniqueFd inhibit(std::string_view what, std::string_view who, std::string_view why,
                     std::string_view mode);
    // LockSession(session id).
    void lock_session(std::string_view session_id);
    // TerminateSession(session id): ends every process of the session (logging the user out).
    void terminate_session(std::string_view session_id);
    // ScheduleShutdown(type, when): type "reboot" or "poweroff", when in microseconds of
    // CLOCK_REALTIME.
    void schedule_shutdown(std::string_view type, std::uint64_t when_realtime_us);

  private:
    void call_with_session(const char* method, std::string_view session_id);

    struct sd_bus* bus_ = nullptr;
};

}  // namespace brenmarlow::platform
