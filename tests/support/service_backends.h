#pragma once
// One service manager backend over a throwaway root, for tests that run the same cases on both:
// the plain backend with its folder under the root's machine data, or the systemd backend
// against a fake systemd1 on a private bus (asserted to be this process's system bus before
// anything talks to it). Whatever a test leaves running is killed when this ends.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/service_manager.h"
#include "tests/support/fake_systemd.h"
#include "tests/support/private_system_bus.h"
#include "tests/support/throwaway_root.h"

namespace brenmarlow::test_support {

enum class ServiceBackend { plain, systemd };

inline std::string backend_name(ServiceBackend backend) {
    return backend == ServiceBackend::plain ? "plain" : "systemd";
}

class ServiceBackendUnderTest {
  public:
    ServiceBackendUnderTest(ServiceBackend backend, const ThrowawayRoot& root) {
        if (backend == ServiceBackend::plain) {
            manager_ = platform::make_plain_service_manager(root.program_data() / "services");
            return;
        }
        bus_ = std::make_unique<PrivateSystemBus>();
        address_ = std::make_unique<SystemBusAddress>(bus_->address());
        bus_->require_in_use();
        systemd_ = std::make_unique<FakeSystemd>(*bus_, root.root());
        manager_ = platform::make_systemd_service_manager();
    }
    ServiceBackendUnderTest(const ServiceBackendUnderTest&) = delete;
    ServiceBackendUnderTest& operator=(const ServiceBackendUnderTest&) = delete;
    ~ServiceBackendUnderTest() {
        for (const std::string& unit : units_) {
            try {
                const pid_t pid = manager_->query_status(unit).main_pid;
                if (pid > 0) ::kill(pid, SIGKILL);
            } catch (...) {
            }
        }
        for (const pid_t pid : stray_) ::kill(pid, SIGKILL);
    }

    platform::ServiceManager& manager() { return *manager_; }
    FakeSystemd* systemd() { return systemd_.get(); }

    // Units and pids whose processes go when the test ends.
    void watch(const std::string& unit) { units_.push_back(unit); }
    void watch_pid(pid_t pid) { stray_.push_back(pid); }

  private:
    std::unique_ptr<PrivateSystemBus> bus_;
    std::unique_ptr<SystemBusAddress> address_;
    std::unique_ptr<FakeSystemd> systemd_;
    std::unique_ptr<platform::ServiceManager> manager_;
    std::vector<std::string> units_;
    std::vector<pid_t> stray_;
};

// A clock that jumps by each sleep (and yields a moment of real time): time-outs end at once.
inline platform::ServiceWaitClock racing_clock() {
    auto now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    platform::ServiceWaitClock clock;
    clock.now = [now] { return *now; };
    clock.sleep = [now](std::chrono::milliseconds step) {
        *now += step;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    return clock;
}

}  // namespace brenmarlow::test_support
