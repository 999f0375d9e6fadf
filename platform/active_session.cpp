/*
 * Finds the desktop session that holds seat0 and its owner, and watches seat0 for changes. The
 * logind provider asks logind over the system D-Bus for the seat's active session, its user,
 * display, leader and runtime path, and reads the leader's environment from /proc. The environment
 * provider reads DISPLAY and an optional uid from variables. Both end in session_for, which
 * rejects root and display-less sessions and adds account details from the user database. Bus
 * failures are thrown by fail as std::system_error and become no session at active_session.
 */
#include "platform/active_session.h"

#include <pthread.h>
#include <pwd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace brenmarlow::platform {
namespace {

constexpr const char* logind_service = "org.freedesktop.login1";
constexpr const char* seat0_path = "/org/freedesktop/login1/seat/seat0";
constexpr const char* seat_interface = "org.freedesktop.login1.Seat";
constexpr const char* session_interface = "org.freedesktop.login1.Session";
constexpr const char* user_interface = "org.freedesktop.login1.User";

// sd-bus returns negated errno values, so the sign is dropped before the error is built; the step
// name goes into the message.
[[noreturn]] void fail(int result, const std::string& step) {
    throw std::system_error(result < 0 ? -result : result, std::generic_category(), step);
}

struct Account {
    gid_t gid = 0;
    std::string name;
    std::filesystem::path home;
};

std::optional<Account> account_of(uid_t uid) {
    // The buffer gives 16 KiB for the strings getpwuid_r stores; if that is too small, the call
    // fails and the uid counts as unknown.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    // The name and home point into buffer, so they are copied out before buffer is freed.
    return Account{entry.pw_gid, entry.pw_name, entry.pw_dir};
}

// The session of `uid` on `display`, when it is one a front end may run in.
std::optional<ActiveSession> session_for(std::string id, uid_t uid, std::string display,
                                         std::string xauthority, std::string runtime,
                                         pid_t leader) {
    // Root sessions and sessions with no display are never offered.
    if (uid == 0 || display.empty()) return std::nullopt;
    const auto account = account_of(uid);
    if (!account) return std::nullopt;
    // Without an XAUTHORITY, the home's .Xauthority is assumed: home /home/user gives
    // /home/user/.Xauthority.
    if (xauthority.empty() && !account->home.empty())
        xauthority = (account->home / ".Xauthority").string();
    return ActiveSession{std::move(id),
                         uid,
                         account->gid,
                         account->name,
                         account->home,
                         std::move(display),
                         std::move(xauthority),
                         std::move(runtime),
                         leader};
}

struct BusError {
    sd_bus_error error{};
    // Frees any error text an sd-bus call left, on every exit path, including a throw from fail.
    ~BusError() { sd_bus_error_free(&error); }
};

class LogindSessionProvider final : public SessionProvider {
  public:
    LogindSessionProvider() {
        const int opened = sd_bus_open_system(&bus_);
        if (opened < 0) {
            bus_ = nullptr;
            fail(opened, "sd_bus_open_system");
        }
        // logind must be there now; a bus without it is a machine without it.
        BusError error;
        sd_bus_message* reply = nullptr;
        // Asks the bus daemon who owns the logind name; if no one owns it, the call fails.
        const int result = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetNameOwner", &error.error,
                                              &reply, "s", logind_service);
        sd_bus_message_unref(reply);
        if (result < 0) {
            // A throwing constructor runs no destructor, so the bus is closed here before failing;
            // make_session_provider catches the ENOENT error and uses the environment instead.
            sd_bus_flush_close_unref(bus_);
            bus_ = nullptr;
            fail(ENOENT, "logind on the system bus");
        }
    }
    ~LogindSessionProvider() override { sd_bus_flush_close_unref(bus_); }

    std::optional<ActiveSession> active_session() override {
        try {
            return query();
        } catch (const std::system_error&) {
            return std::nullopt;
        }
    }

  private:
    std::optional<ActiveSession> query() {
        std::string id;
        std::string session_path;
        {
            BusError error;
            sd_bus_message* reply = nullptr;
            const int result = sd_bus_get_property(bus_, logind_service, seat0_path, seat_interface,
                                                   "ActiveSession", &error.error, &reply, "(so)");
            if (result < 0) fail(result, "seat0 ActiveSession");
            const char* id_text = nullptr;
            const char* path_text = nullptr;
            const int read = sd_bus_message_read(reply, "(so)", &id_text, &path_text);
            // The strings point into reply, so they are copied before it is released; a failed
            // read is reported only after the release, so the reply is not leaked.
            if (read >= 0) {
                id = id_text;
                session_path = path_text;
            }
            sd_bus_message_unref(reply);
            if (read < 0) fail(read, "seat0 ActiveSession reply");
        }
        // An empty id or the root object path means seat0 has no active session right now.
        if (id.empty() || session_path == "/") return std::nullopt;

        uid_t uid = 0;
        std::string user_path;
        {
            BusError error;
            sd_bus_message* reply = nullptr;
            const int result =
                sd_bus_get_property(bus_, logind_service, session_path.c_str(), session_interface,
                                    "User", &error.error, &reply, "(uo)");
            if (result < 0) fail(result, "session User");
            std::uint32_t number = 0;
            const char* path_text = nullptr;
            // The (uo) pair gives the numeric uid and the object path of logind's user, which is
            // used for RuntimePath below.
            const int read = sd_bus_message_read(reply, "(uo)", &number, &path_text);
            if (read >= 0) {
                uid = number;
                user_path = path_text;
            }
            sd_bus_message_unref(reply);
            if (read < 0) fail(read, "session User reply");
        }
        // A failure here or for Leader ends the whole query with no session, unlike RuntimePath
        // below.
        std::string display = string_property(session_path, session_interface, "Display");
        const pid_t leader = static_cast<pid_t>(uint_property(session_path, "Leader"));
        std::string runtime;
        try {
            runtime = string_property(user_path, user_interface, "RuntimePath");
        } catch (const std::system_error&) {
            // Without it the front end simply has no runtime folder from logind.
        }
        std::string xauthority;
        // A leader of 0 means none is known, so no environment is read. logind's Display is kept
        // when it is set; the leader's DISPLAY fills in only when it is empty.
        if (leader > 0) {
            xauthority = process_environment_value(leader, "XAUTHORITY").value_or("");
            if (display.empty())
                display = process_environment_value(leader, "DISPLAY").value_or("");
        }
        return session_for(std::move(id), uid, std::move(display), std::move(xauthority),
                           std::move(runtime), leader);
    }

    std::string string_property(const std::string& path, const char* interface, const char* name) {
        BusError error;
        char* value = nullptr;
        const int result = sd_bus_get_property_string(bus_, logind_service, path.c_str(), interface,
                                                      name, &error.error, &value);
        if (result < 0) fail(result, std::string("logind ") + name);
        // sd_bus_get_property_string returns a malloc'd string, so it is copied and then freed.
        std::string text(value);
        std::free(value);
        return text;
    }

    // Always reads from the session interface, as an unsigned 32-bit value.
    std::uint32_t uint_property(const std::string& path, const char* name) {
        BusError error;
        std::uint32_t value = 0;
        const int result = sd_bus_get_property_trivial(
            bus_, logind_service, path.c_str(), session_interface, name, &error.error, 'u', &value);
        if (result < 0) fail(result, std::string("logind ") + name);
        return value;
    }

    sd_bus* bus_ = nullptr;
};

class EnvironmentSessionProvider final : public SessionProvider {
  public:
    explicit EnvironmentSessionProvider(
        std::function<std::optional<std::string>(const char*)> lookup)
        : lookup_(std::move(lookup)) {}

    std::optional<ActiveSession> active_session() override {
        const auto display = lookup_("DISPLAY");
        // A missing or empty DISPLAY means no session.
        if (!display || display->empty()) return std::nullopt;
        uid_t uid = ::getuid();
        // When the uid variable is set and non-empty, it must be a whole decimal uint32: "1000"
        // gives 1000, while "1000x" or "-1" give no session rather than falling back to getuid.
        if (const auto named = lookup_(session_uid_variable); named && !named->empty()) {
            std::uint32_t parsed = 0;
            const auto [end, error] =
                std::from_chars(named->data(), named->data() + named->size(), parsed);
            if (error != std::errc() || end != named->data() + named->size()) return std::nullopt;
            uid = parsed;
        }
        // No session id, runtime folder or leader is known here; session_for still rejects uid 0,
        // so a root process without the uid variable gets no session.
        return session_for({}, uid, *display, lookup_("XAUTHORITY").value_or(""), {}, 0);
    }

  private:
    std::function<std::optional<std::string>(const char*)> lookup_;
};

class LogindSeatWatcher final : public SeatWatcher {
  public:
    explicit LogindSeatWatcher(std::function<void(std::uint32_t)> changed)
        : changed_(std::move(changed)) {
        int result = sd_bus_open_system(&bus_);
        if (result < 0) {
            bus_ = nullptr;
            fail(result, "sd_bus_open_system");
        }
        // The match fires only for PropertiesChanged signals from seat0, and it calls on_changed
        // from inside sd_bus_process on the watcher thread.
        result = sd_bus_match_signal(bus_, &slot_, logind_service, seat0_path,
                                     "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                     &LogindSeatWatcher::on_changed, this);
        if (result < 0) {
            // No destructor runs after a constructor throws, so the bus is closed here.
            sd_bus_flush_close_unref(bus_);
            fail(result, "seat0 PropertiesChanged match");
        }
        // The thread starts last, once the bus and the match exist, since serve uses them at once.
        thread_ = std::thread([this] { serve(); });
    }
    ~LogindSeatWatcher() override {
        // The thread is joined before the slot and bus are freed, since it uses both; it sees
        // stopping_ within about one 100 ms wait.
        stopping_ = true;
        thread_.join();
        sd_bus_slot_unref(slot_);
        sd_bus_flush_close_unref(bus_);
    }

  private:
    void serve() {
        ::pthread_setname_np(::pthread_self(), "seat-watcher");
        while (!stopping_) {
            // Handles every queued message before waiting; sd_bus_process returns 0 when none is
            // left.
            while (!stopping_ && sd_bus_process(bus_, nullptr) > 0) {
            }
            // Wakes at least every 100 ms to see a stop.
            if (sd_bus_wait(bus_, 100000) < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // PropertiesChanged(s interface, a{sv} changed, as invalidated): an ActiveSession value
    // with an id is a connect, an empty one a disconnect; an invalidated one a connect (the
    // loop asks logind what it is).
    static int on_changed(sd_bus_message* message, void* self, sd_bus_error*) {
        auto& watcher = *static_cast<LogindSeatWatcher*>(self);
        const char* interface = nullptr;
        // The interface name is read only to move past it; it is never checked.
        if (sd_bus_message_read(message, "s", &interface) < 0) return 0;
        std::optional<std::uint32_t> event;
        if (sd_bus_message_enter_container(message, 'a', "{sv}") > 0) {
            while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
                const char* name = nullptr;
                if (sd_bus_message_read(message, "s", &name) < 0) return 0;
                if (std::string_view(name) == "ActiveSession" &&
                    sd_bus_message_enter_container(message, 'v', "(so)") > 0) {
                    const char* id = nullptr;
                    const char* path = nullptr;
                    if (sd_bus_message_read(message, "(so)", &id, &path) < 0) return 0;
                    // An empty session id means the seat lost its session.
                    event = *id == '\0' ? session_event_disconnected : session_event_connected;
                    sd_bus_message_exit_container(message);
                } else {
                    // Values of other properties are skipped unread.
                    sd_bus_message_skip(message, "v");
                }
                sd_bus_message_exit_container(message);
            }
            sd_bus_message_exit_container(message);
        }
        // The invalidated list is read only when the changed values gave no event.
        if (!event && sd_bus_message_enter_container(message, 'a', "s") > 0) {
            const char* name = nullptr;
            while (sd_bus_message_read(message, "s", &name) > 0) {
                if (std::string_view(name) == "ActiveSession") event = session_event_connected;
            }
        }
        // Any read failure above returns before this point, so a malformed signal triggers no
        // callback.
        if (event) watcher.changed_(*event);
        return 0;
    }

    std::function<void(std::uint32_t)> changed_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace

std::unique_ptr<SessionProvider> make_logind_session_provider() {
    return std::make_unique<LogindSessionProvider>();
}

std::unique_ptr<SessionProvider> make_environment_session_provider(
    std::function<std::optional<std::string>(const char*)> lookup) {
    if (!lookup) {
        // The default lookup copies the process environment value and gives none when the variable
        // is unset.
        lookup = [](const char* name) -> std::optional<std::string> {
            const char* value = std::getenv(name);
            if (value == nullptr) return std::nullopt;
            return std::string(value);
        };
    }
    return std::make_unique<EnvironmentSessionProvider>(std::move(lookup));
}

std::unique_ptr<SessionProvider> make_session_provider() {
    try {
        // Only a system_error from the logind constructor, such as a missing system bus or an
        // unowned logind name, selects the environment provider.
        return make_logind_session_provider();
    } catch (const std::system_error&) {
        return make_environment_session_provider();
    }
}

std::unique_ptr<SeatWatcher> watch_seat0(std::function<void(std::uint32_t)> changed) {
    // There is no fallback here: a bus or match failure leaves the constructor's system_error to
    // the caller.
    return std::make_unique<LogindSeatWatcher>(std::move(changed));
}

std::optional<std::string> process_environment_value(pid_t pid, const std::string& name) {
    // When the file cannot be opened, for example because the process has exited, the result is
    // none.
    std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    if (!environ) return std::nullopt;
    const std::string prefix = name + "=";
    std::string entry;
    while (std::getline(environ, entry, '\0')) {
        // Entries are NUL-separated NAME=value pairs and the first match wins. The prefix includes
        // '=', so DISPLAY does not match DISPLAY_X=..., and "DISPLAY=:0" gives ":0".
        if (entry.starts_with(prefix)) return entry.substr(prefix.size());
    }
    return std::nullopt;
}

}  // namespace brenmarlow::platform
