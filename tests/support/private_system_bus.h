#pragma once
// A system bus of the test's own: a dbus-daemon in a temporary folder that anyone may use, so
// fakes of system services (login1, systemd1) can be served without the machine's bus. Point
// the code under test at it with SystemBusAddress(bus.address()).

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::test_support {

// DBUS_SYSTEM_BUS_ADDRESS for the life of one test.
class SystemBusAddress {
  public:
    explicit SystemBusAddress(const std::string& address) {
        if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
            previous_ = old;
        }
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~SystemBusAddress() {
        if (previous_) {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
    }
    SystemBusAddress(const SystemBusAddress&) = delete;
    SystemBusAddress& operator=(const SystemBusAddress&) = delete;

  private:
    std::optional<std::string> previous_;
};

class PrivateSystemBus {
  public:
    PrivateSystemBus() {
        address_ = "unix:path=" + directory_.file("system_bus_socket");
        std::ofstream(directory_.file("bus.conf"))
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><listen>"
            << address_
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
               "<allow receive_sender=\"*\"/></policy></busconfig>\n";
        daemon_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"dbus-daemon", "--nofork", "--nopidfile",
                                     "--config-file=" + directory_.file("bus.conf")});
    }
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    const std::string& address() const { return address_; }

    // A new connection to this bus, once the daemon answers (it may still be starting).
    sd_bus* connect() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            sd_bus* bus = nullptr;
            if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address_.c_str()) >= 0 &&
                sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0) {
                return bus;
            }
            sd_bus_unref(bus);
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("the private dbus-daemon did not start");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Refuses to go on unless this process's system bus is this one: a test must never reach
    // the machine's services.
    void require_in_use() const {
        const char* current = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (current == nullptr || address_ != current) {
            throw std::logic_error("DBUS_SYSTEM_BUS_ADDRESS is not the test's private bus");
        }
    }

  private:
    TemporaryDirectory directory_;
    std::string address_;
    std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace brenmarlow::test_support
