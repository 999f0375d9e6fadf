#pragma once
// A stand-in for systemd-logind on a private system bus (its own, or one the test shares with
// other fakes), org.freedesktop.login1 served by this process with the Manager methods Inhibit,
// LockSession, TerminateSession and ScheduleShutdown, each call recorded. Point the code under test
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
    struct Inhibitor {
        std::string what, who, why, mode;
        int held_fd = -1;  // our end: it hangs up when every copy of the holder's end is closed
    };

    FakeLogind() : owned_bus_(std::make_unique<PrivateSystemBus>()), system_bus_(*owned_bus_) {
        start();
    }
    // Beside other fakes on a bus the test owns.
    explicit FakeLogind(const PrivateSystemBus& bus) : system_bus_(bus) { start(); }
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;
    ~FakeLogind() {
        stopping_ = true;
        thread_.join();
        sd_bus_slot_unref(slot_);
        sd_bus_flush_close_unref(bus_);
        for (const Inhibitor& inhibitor : inhibitors_) {
            ::close(inhibitor.held_fd);
        }
    }

    const std::string& address() const { return system_bus_.address(); }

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
    struct Shutdown {
        std::string type;
        std::uint64_t when_realtime_us = 0;
    };
    std::vector<Shutdown> scheduled_shutdowns() const {
        std::lock_guard lock(mutex_);
        return scheduled_shutdowns_;
    }

    // True while the holder still has the inhibitor's descriptor open.
    static bool still_held(const Inhibitor& inhibitor) {
        pollfd end{inhibitor.held_fd, POLLIN, 0};
        return ::poll(&end, 1, 0) == 0;
    }

    // Waits (up to the limit) until `done` holds; true when it did.
    template <typename Condition>
    static bool wait_until(Condition done,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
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
    void start() {
        bus_ = system_bus_.connect();
        if (sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", vtable(), this) < 0 ||
            sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0) {
            throw std::runtime_error("cannot serve org.freedesktop.login1");
        }
        thread_ = std::thread([this] { serve(); });
    }

    void serve() {
        while (!stopping_) {
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            sd_bus_wait(bus_, 20000);
        }
    }

    static int on_inhibit(sd_bus_message* call, void* self, sd_bus_error*) {
        auto& fake = *static_cast<FakeLogind*>(self);
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        int result = sd_bus_message_read(call, "ssss", &what, &who, &why, &mode);
        if (result < 0) {
            return result;
        }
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
    const PrivateSystemBus& system_bus_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Inhibitor> inhibitors_;
    std::vector<std::string> locked_sessions_;
    std::vector<std::string> terminated_sessions_;
    std::vector<Shutdown> scheduled_shutdowns_;
};

}  // namespace brenmarlow::test_support
