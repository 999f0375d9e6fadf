#pragma once
// The machine's active graphical session: the active session of seat0 as logind reports it over
// D-Bus (its user, X display, session leader and the user's runtime folder), or, where logind
// is absent, what the environment names (DISPLAY, XAUTHORITY, BRENMARLOW_SESSION_UID). Root is
// never a session user, and a session without an X display counts as none.
//
// XAUTHORITY comes from the session leader's environment (/proc/<leader>/environ), else the
// user's ~/.Xauthority.
//
// Threading: a provider belongs to one thread. A SeatWatcher owns a thread of its own that
// calls its callback; it stops and joins when destroyed.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brenmarlow::platform {

inline constexpr char session_uid_variable[] = "BRENMARLOW_SESSION_UID";

struct ActiveSession {
    std::string id;  // logind's session id; empty for the environment's session
    uid_t uid = 0;
    gid_t gid = 0;
    std::string user_name;
    std::filesystem::path home;
    std::string display;
    std::string xauthority;         // empty when nothing names one
    std::string runtime_directory;  // logind's XDG_RUNTIME_DIR of the user; may be empty
    pid_t leader = 0;

    bool operator==(const ActiveSession&) const = default;
};

class SessionProvider {
  public:
    virtual ~SessionProvider() = default;
    // The active session, nothing when there is none usable. Never throws: an unreachable
    // logind counts as no session.
    virtual std::optional<ActiveSession> active_session() = 0;
};

// The session changes a watcher reports, numbered as the console connect and disconnect events
// of the service manager the supervision was first written for.
inline constexpr std::uint32_t session_event_connected = 1;
inline constexpr std::uint32_t session_event_disconnected = 2;

class SeatWatcher {
  public:
    virtual ~SeatWatcher() = default;
};

// Throws std::system_error when the system bus cannot be reached or logind is not on it.
std::unique_ptr<SessionProvider> make_logind_session_provider();
// `lookup` reads a variable (default: getenv).
std::unique_ptr<SessionProvider> make_environment_session_provider(
    std::function<std::optional<std::string>(const char*)> lookup = {});
// logind when it answers, else the environment.
std::unique_ptr<SessionProvider> make_session_provider();

// Calls `changed` with session_event_connected or session_event_disconnected whenever seat0's
// active session changes. Throws std::system_error when logind cannot be watched.
std::unique_ptr<SeatWatcher> watch_seat0(std::function<void(std::uint32_t event)> changed);

// The value of `name` in a process's environment (as root reads /proc/<pid>/environ).
std::optional<std::string> process_environment_value(pid_t pid, const std::string& name);

}  // namespace brenmarlow::platform
