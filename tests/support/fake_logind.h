/*
 * A fake logind that serves the org.freedesktop.login1 name from a thread of its own. The
 * constructor registers the Manager object, the seat0 object and two fallback subtrees for session
 * and user objects, then takes the name and starts the serving thread. Requests arrive on that
 * thread and are handled by static callbacks that reach the fake through their userdata pointer.
 * The callbacks append to vectors that the test reads back through copying getters under mutex_.
 * The session and user objects exist only while their paths match active_. set_active_session only
 * sets a flag, and the serving thread later emits the matching signal.
 */
#pragma once
// A stand-in for systemd-logind on a private system bus (its own, or one the test shares with
// other fakes), org.freedesktop.login1 served by this process with the Manager methods Inhibit,
// LockSession, TerminateSession and ScheduleShutdown, each call recorded, and seat0 with the
// active session the test sets (its User, Display, Leader, the user's RuntimePath); a change
// emits seat0's PropertiesChanged as logind does. Point the code under test
// at it with DBUS_SYSTEM_BUS_ADDRESS=address().
//
// Threading: one serving thread owns the bus connection; the recorded calls are guarded by
// mutex_ and may be read from any thread.

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/private_system_bus.h"

namespace brenmarlow::test_support {

class FakeLogind {
  public:
    // One recorded Inhibit call: the four strings are copied from the request before it is
    // released, and held_fd is the read end of a pipe whose write end went back in the reply.
    struct Inhibitor {
        std::string what, who, why, mode;
        int held_fd = -1;  // our end: it hangs up when every copy of the holder's end is closed
    };

    // owned_bus_ is declared before system_bus_, so the new bus exists before the reference binds
    // to it. start() runs in the body, after every member is initialized.
    FakeLogind() : owned_bus_(std::make_unique<PrivateSystemBus>()), system_bus_(*owned_bus_) {
        start();
    }
    // Beside other fakes on a bus the test owns.
    explicit FakeLogind(const PrivateSystemBus& bus) : system_bus_(bus) { start(); }
    // Copying is deleted because the registered slots and the serving thread hold `this`.
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;
    // stopping_ is set first and join waits until serve() notices it, which takes at most one 20
    // ms wait plus processing. The slots and the bus are released only after that, so no callback
    // can run during or after teardown. The inhibitors are read without the lock because the only
    // writer has stopped.
    ~FakeLogind() {
        stopping_ = true;
        thread_.join();
        sd_bus_slot_unref(slot_);
        sd_bus_slot_unref(seat_slot_);
        sd_bus_slot_unref(session_slot_);
        sd_bus_slot_unref(user_slot_);
        sd_bus_flush_close_unref(bus_);
        for (const Inhibitor& inhibitor : inhibitors_) {
            ::close(inhibitor.held_fd);
        }
    }

    // The address of whichever bus this fake serves on, owned or shared.
    const std::string& address() const { return system_bus_.address(); }

    // Each getter returns a copy taken under mutex_, so a test can inspect it while the serving
    // thread keeps appending.
    std::vector<Inhibitor> inhibitors() const {
        std::lock_guard lock(mutex_);
        return inhibitors_;
    }
    std::vector<std::string> locked_sessions() const {
        std::lock_guard lock(mutex_);
        return locked_sessions_;
    }
    std::vector<std::string> terminated_sessions() const {
        std::lock_guard lock(mutex_);
        return terminated_sessions_;
    }
    // One ScheduleShutdown call: the type string and the 64-bit time value exactly as the caller
    // sent them.
    struct Shutdown {
        std::string type;
        std::uint64_t when_realtime_us = 0;
    };
    std::vector<Shutdown> scheduled_shutdowns() const {
        std::lock_guard lock(mutex_);
        return scheduled_shutdowns_;
    }

    // id names the session object and uid names the user object. For example, id "c2" and uid 1000
    // give .../session/c2 and .../user/_1000. The other fields are what those objects report.
    struct Session {
        std::string id;
        std::uint32_t uid = 0;
        std::string display;
        std::uint32_t leader = 0;
        std::string runtime_path;
    };
    // The active session of seat0 from now on (nothing: none), announced on the bus.
    void set_active_session(std::optional<Session> session) {
        {
            std::lock_guard lock(mutex_);
            active_ = std::move(session);
        }
        // The signal is not sent here, because only the serving thread touches bus_. The flag
        // makes serve() emit on its next pass. Several calls before that pass produce one signal,
        // which carries whatever active_ holds by then.
        emit_pending_ = true;
    }

    // True while the holder still has the inhibitor's descriptor open.
    static bool still_held(const Inhibitor& inhibitor) {
        // The poll has a zero timeout on the read end. While any write end is open and nothing has
        // been written, no event is pending and poll returns 0. Once every write end is closed,
        // POLLHUP is reported and poll returns 1. A poll failure (-1) also counts as not held.
        pollfd end{inhibitor.held_fd, POLLIN, 0};
        return ::poll(&end, 1, 0) == 0;
    }

    // Waits (up to the limit) until `done` holds; true when it did.
    template <typename Condition>
    static bool wait_until(Condition done,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        // The deadline uses the steady clock, so wall-clock changes do not shorten or stretch it.
        // `done` is checked before the deadline on each round, every 5 ms, so a condition that is
        // already true returns at once even with a zero limit.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

  private:
    // The objects are registered before the name is requested, so a client that sees
    // org.freedesktop.login1 owned already finds them. Any negative result throws before the
    // thread exists, so no callback ever runs for a fake whose constructor failed.
    void start() {
        bus_ = system_bus_.connect();
        if (sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", vtable(), this) < 0 ||
            sd_bus_add_object_vtable(bus_, &seat_slot_, seat0_path, "org.freedesktop.login1.Seat",
                                     seat_vtable(), this) < 0 ||
            sd_bus_add_fallback_vtable(bus_, &session_slot_, "/org/freedesktop/login1/session",
                                       "org.freedesktop.login1.Session", session_vtable(),
                                       &FakeLogind::find_object<&FakeLogind::session_at>,
                                       this) < 0 ||
            sd_bus_add_fallback_vtable(bus_, &user_slot_, "/org/freedesktop/login1/user",
                                       "org.freedesktop.login1.User", user_vtable(),
                                       &FakeLogind::find_object<&FakeLogind::user_at>, this) < 0 ||
            sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0) {
            throw std::runtime_error("cannot serve org.freedesktop.login1");
        }
        thread_ = std::thread([this] { serve(); });
    }

    // exchange(false) reads and clears the flag in one step, so a set_active_session call made
    // during the emit is kept for the next pass. The inner loop drains every queued message, since
    // sd_bus_process returns a positive value while it did work. sd_bus_wait then blocks for at
    // most 20000 microseconds, which bounds how late stopping_ and emit_pending_ are noticed.
    void serve() {
        while (!stopping_) {
            if (emit_pending_.exchange(false)) {
                // ActiveSession is marked EMITS_CHANGE, so sd-bus calls get_active_session to put
                // the new value into the signal.
                sd_bus_emit_properties_changed(bus_, seat0_path, "org.freedesktop.login1.Seat",
                                               "ActiveSession", nullptr);
            }
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            sd_bus_wait(bus_, 20000);
        }
    }

    static constexpr const char* seat0_path = "/org/freedesktop/login1/seat/seat0";
    static std::string session_path(const std::string& id) {
        return "/org/freedesktop/login1/session/" + id;
    }
    static std::string user_path(std::uint32_t uid) {
        // The user path is "_" followed by the decimal uid; for example, uid 1000 gives
        // /org/freedesktop/login1/user/_1000.
        return "/org/freedesktop/login1/user/_" + std::to_string(uid);
    }

    // The active session when `path` is its object (only the active one exists here).
    std::optional<Session> session_at(const char* path) const {
        std::lock_guard lock(mutex_);
        // The session is returned by copy, so the caller can use it after the lock is released
        // even if the test replaces active_.
        if (active_ && session_path(active_->id) == path) return active_;
        return std::nullopt;
    }
    // This is the user-side match, keyed by the active session's uid instead of its id.
    std::optional<Session> user_at(const char* path) const {
        std::lock_guard lock(mutex_);
        if (active_ && user_path(active_->uid) == path) return active_;
        return std::nullopt;
    }
    // Object lookup for the session and user fallbacks: only the active session's objects exist.
    template <std::optional<Session> (FakeLogind::*at)(const char*) const>
    static int find_object(sd_bus*, const char* path, const char*, void* self, void** found,
                           sd_bus_error*) {
        // The template argument selects session_at or user_at, so one function serves both
        // fallbacks. Returning 0 tells sd-bus that no object exists at the path, so a client
        // asking for a stale session id gets an unknown-object error. Returning 1 with *found =
        // self passes the fake to the property getters.
        if (!(static_cast<FakeLogind*>(self)->*at)(path)) return 0;
        *found = self;
        return 1;
    }

    // With no active session, the reply is an empty id with the path "/", which is the tuple the
    // code uses for "none".
    static int get_active_session(sd_bus*, const char*, const char*, const char*,
                                  sd_bus_message* reply, void* self, sd_bus_error*) {
        const auto& fake = *static_cast<FakeLogind*>(self);
        std::lock_guard lock(fake.mutex_);
        if (!fake.active_) return sd_bus_message_append(reply, "(so)", "", "/");
        return sd_bus_message_append(reply, "(so)", fake.active_->id.c_str(),
                                     session_path(fake.active_->id).c_str());
    }
    // One getter serves all four properties and picks the value by property name; any name other
    // than User, Display or Leader gets Id. -ENOENT covers a session that changed between the
    // object lookup and this read.
    static int get_session_property(sd_bus*, const char* path, const char*, const char* property,
                                    sd_bus_message* reply, void* self, sd_bus_error*) {
        const auto session = static_cast<FakeLogind*>(self)->session_at(path);
        if (!session) return -ENOENT;
        const std::string name(property);
        if (name == "User")
            return sd_bus_message_append(reply, "(uo)", session->uid,
                                         user_path(session->uid).c_str());
        if (name == "Display") return sd_bus_message_append(reply, "s", session->display.c_str());
        if (name == "Leader") return sd_bus_message_append(reply, "u", session->leader);
        return sd_bus_message_append(reply, "s", session->id.c_str());
    }
    // The user object is found by uid, so it reports the runtime path of whichever active session
    // has that uid.
    static int get_runtime_path(sd_bus*, const char* path, const char*, const char*,
                                sd_bus_message* reply, void* self, sd_bus_error*) {
        const auto session = static_cast<FakeLogind*>(self)->user_at(path);
        if (!session) return -ENOENT;
        return sd_bus_message_append(reply, "s", session->runtime_path.c_str());
    }

    // The EMITS_CHANGE flag is what lets serve() announce ActiveSession with its value included.
    static const sd_bus_vtable* seat_vtable() {
        static const sd_bus_vtable table[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("ActiveSession", "(so)", get_active_session, 0,
                            SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
            SD_BUS_VTABLE_END};
        return table;
    }
    // Display carries no CONST flag, unlike Id, User and Leader, so sd-bus does not treat its
    // value as fixed.
    static const sd_bus_vtable* session_vtable() {
        static const sd_bus_vtable table[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("Id", "s", get_session_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("User", "(uo)", get_session_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Display", "s", get_session_property, 0, 0),
            SD_BUS_PROPERTY("Leader", "u", get_session_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_VTABLE_END};
        return table;
    }
    static const sd_bus_vtable* user_vtable() {
        static const sd_bus_vtable table[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("RuntimePath", "s", get_runtime_path, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_VTABLE_END};
        return table;
    }

    // The inhibitor is recorded before the reply is sent. A failed read or pipe2 sends an error
    // and records nothing, but a failed reply leaves the record in place. The fake keeps the read
    // end and replies with the write end, and closing its own copy of the write end right after
    // leaves the client's copies as the only ones, which is what still_held tests.
    static int on_inhibit(sd_bus_message* call, void* self, sd_bus_error*) {
        auto& fake = *static_cast<FakeLogind*>(self);
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        int result = sd_bus_message_read(call, "ssss", &what, &who, &why, &mode);
        if (result < 0) {
            return result;
        }
        // ends[0] is the read end, which is kept; ends[1] is the write end, which is handed over.
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return -errno;
        }
        {
            std::lock_guard lock(fake.mutex_);
            fake.inhibitors_.push_back(Inhibitor{what, who, why, mode, ends[0]});
        }
        result = sd_bus_reply_method_return(call, "h", ends[1]);
        ::close(ends[1]);  // the reply carries its own copy
        return result;
    }

    // LockSession and TerminateSession: the session id is recorded in `calls`.
    template <std::vector<std::string> FakeLogind::*calls>
    static int on_session_call(sd_bus_message* call, void* self, sd_bus_error*) {
        // The template argument is a pointer to the vector member: LockSession records into
        // locked_sessions_ and TerminateSession into terminated_sessions_. The id is recorded
        // without checking it against active_.
        auto& fake = *static_cast<FakeLogind*>(self);
        const char* id = nullptr;
        const int result = sd_bus_message_read(call, "s", &id);
        if (result < 0) {
            return result;
        }
        {
            std::lock_guard lock(fake.mutex_);
            (fake.*calls).push_back(id);
        }
        return sd_bus_reply_method_return(call, "");
    }

    // The arguments are read as a string and an unsigned 64-bit value ("st") and recorded
    // unchanged, with no check of the type or the time.
    static int on_schedule_shutdown(sd_bus_message* call, void* self, sd_bus_error*) {
        auto& fake = *static_cast<FakeLogind*>(self);
        const char* type = nullptr;
        std::uint64_t when = 0;
        const int result = sd_bus_message_read(call, "st", &type, &when);
        if (result < 0) {
            return result;
        }
        {
            std::lock_guard lock(fake.mutex_);
            fake.scheduled_shutdowns_.push_back(Shutdown{type, when});
        }
        return sd_bus_reply_method_return(call, "");
    }

    // SD_BUS_VTABLE_UNPRIVILEGED lets callers without privileges invoke these methods, so the code
    // under test needs no special rights on the private bus.
    static const sd_bus_vtable* vtable() {
        static const sd_bus_vtable table[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Inhibit", "ssss", "h", on_inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("LockSession", "s", "", on_session_call<&FakeLogind::locked_sessions_>,
                          SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("TerminateSession", "s", "",
                          on_session_call<&FakeLogind::terminated_sessions_>,
                          SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("ScheduleShutdown", "st", "", on_schedule_shutdown,
                          SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END};
        return table;
    }

    std::unique_ptr<PrivateSystemBus> owned_bus_;
    // This refers either to owned_bus_ or to the bus a test passed in; in the second case that bus
    // must outlive this fake.
    const PrivateSystemBus& system_bus_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    sd_bus_slot* seat_slot_ = nullptr;
    sd_bus_slot* session_slot_ = nullptr;
    sd_bus_slot* user_slot_ = nullptr;
    // These are atomic because the test thread sets them while the serving thread reads them
    // without taking mutex_.
    std::atomic<bool> stopping_{false};
    std::atomic<bool> emit_pending_{false};
    // active_ is guarded by mutex_, like the records below it, because the test thread writes it
    // and the bus callbacks read it.
    std::optional<Session> active_;
    std::thread thread_;
    // mutex_ is mutable so that the const getters and session_at/user_at can lock it.
    mutable std::mutex mutex_;
    std::vector<Inhibitor> inhibitors_;
    std::vector<std::string> locked_sessions_;
    std::vector<std::string> terminated_sessions_;
    std::vector<Shutdown> scheduled_shutdowns_;
};

}  // namespace brenmarlow::test_support
