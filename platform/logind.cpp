/*
 * Wraps systemd-logind's Manager on the system bus. The constructor opens the bus connection, and
 * each method then makes one blocking method call on it. Any failure becomes a std::system_error
 * that names the step. CallState holds one call's error and reply and frees both when the call's
 * scope ends, including when fail throws. own_session_id asks sd-login for the caller's session
 * and falls back to the environment.
 */
#include "platform/logind.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

namespace brenmarlow::platform {
namespace {

constexpr const char* logind_service = "org.freedesktop.login1";
constexpr const char* logind_path = "/org/freedesktop/login1";
constexpr const char* manager_interface = "org.freedesktop.login1.Manager";

[[noreturn]] void fail(int code, const std::string& step) {
    // sd-bus returns negative errno values, while errno and sd_bus_error_get_errno are positive,
    // so the sign is dropped: -13 and 13 both give error 13.
    throw std::system_error(code < 0 ? -code : code, std::generic_category(), step);
}

// sd-bus error and reply, released however the call ends.
struct CallState {
    sd_bus_error error{};  // all null, as SD_BUS_ERROR_NULL (a C compound literal)
    sd_bus_message* reply = nullptr;
    ~CallState() {
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
    }
    // Prefers the errno mapped from the D-Bus error reply; when that mapping gives 0, the call's
    // own result is negated, so -110 gives 110.
    int errno_of(int result) const {
        const int from_error = sd_bus_error_get_errno(&error);
        return from_error != 0 ? from_error : -result;
    }
};

}  // namespace

LogindClient::LogindClient() {
    const int result = sd_bus_open_system(&bus_);
    if (result < 0) {
        // The constructor throws here, so the destructor never runs for this object; no half-set
        // pointer is left behind.
        bus_ = nullptr;
        fail(result, "sd_bus_open_system");
    }
}

// Flushes any queued outgoing messages before closing and dropping the connection.
LogindClient::~LogindClient() { sd_bus_flush_close_unref(bus_); }

UniqueFd LogindClient::inhibit(std::string_view what, std::string_view who, std::string_view why,
                               std::string_view mode) {
    CallState call;
    // A string_view need not end in a null, so owned copies supply the C strings the variadic call
    // reads.
    const std::string what_text(what), who_text(who), why_text(why), mode_text(mode);
    const int result = sd_bus_call_method(
        bus_, logind_service, logind_path, manager_interface, "Inhibit", &call.error, &call.reply,
        "ssss", what_text.c_str(), who_text.c_str(), why_text.c_str(), mode_text.c_str());
    if (result < 0) {
        fail(call.errno_of(result), "logind Inhibit");
    }
    int descriptor = -1;
    // "h" reads a Unix descriptor that stays owned by the reply message, which CallState unrefs
    // when this function returns.
    const int read = sd_bus_message_read(call.reply, "h", &descriptor);
    if (read < 0) {
        fail(read, "logind Inhibit reply");
    }
    // The reply owns its descriptor; keep a copy of our own.
    const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    // The duplicate is numbered 3 or above and is close-on-exec; it is the only descriptor the
    // caller gets.
    if (copy < 0) {
        fail(errno, "logind Inhibit descriptor");
    }
    return UniqueFd(copy);
}

void LogindClient::lock_session(std::string_view session_id) {
    call_with_session("LockSession", session_id);
}

void LogindClient::terminate_session(std::string_view session_id) {
    call_with_session("TerminateSession", session_id);
}

// The call takes one string argument; the reply carries nothing used here, so only failure is
// checked.
void LogindClient::call_with_session(const char* method, std::string_view session_id) {
    CallState call;
    const std::string id(session_id);
    const int result = sd_bus_call_method(bus_, logind_service, logind_path, manager_interface,
                                          method, &call.error, &call.reply, "s", id.c_str());
    if (result < 0) {
        fail(call.errno_of(result), std::string("logind ") + method);
    }
}

void LogindClient::schedule_shutdown(std::string_view type, std::uint64_t when_realtime_us) {
    CallState call;
    const std::string kind(type);
    const int result =
        sd_bus_call_method(bus_, logind_service, logind_path, manager_interface, "ScheduleShutdown",
                           &call.error, &call.reply, "st", kind.c_str(), when_realtime_us);
    if (result < 0) {
        fail(call.errno_of(result), "logind ScheduleShutdown");
    }
}

std::string own_session_id() {
    char* session = nullptr;
    // Pid 0 means the calling process; sd-login allocates the returned string, which is copied and
    // then freed.
    if (sd_pid_get_session(0, &session) >= 0 && session != nullptr) {
        std::string id(session);
        std::free(session);
        return id;
    }
    // std::free accepts null, so this also covers the case where nothing was allocated.
    std::free(session);
    const char* variable = std::getenv("XDG_SESSION_ID");
    // An empty variable counts as unset.
    if (variable != nullptr && *variable != '\0') return variable;
    fail(ENODATA, "logind session of this process");
}

}  // namespace brenmarlow::platform
