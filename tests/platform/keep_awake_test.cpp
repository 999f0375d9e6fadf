/*
 * Tests KeepAwake against a fake logind on a private system bus and an Xvfb display. While it
 * lives, it holds one block inhibitor for sleep and idle and suspends the X screen saver, and it
 * gives both up when destroyed. Each hold it could not get is told in words, along with the first
 * errno. SaverProbe opens a separate X connection, so the test sets the saver timeout and reads
 * the saver state without going through KeepAwake.
 */
#include "platform/keep_awake.h"

#include <gtest/gtest.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/logind.h"
#include "tests/support/fake_logind.h"
#include "tests/support/xvfb.h"

namespace brenmarlow::platform {
namespace {

using test_support::FakeLogind;
using test_support::SystemBusAddress;

// A test's own X connection to read and set the screen saver.
class SaverProbe {
  public:
    // The probe queries the root window of the display's first screen.
    explicit SaverProbe(const std::string& display)
        : connection_(xcb_connect(display.c_str(), nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    ~SaverProbe() { xcb_disconnect(connection_); }
    bool connected() const { return xcb_connection_has_error(connection_) == 0; }

    void set_timeout_seconds(std::int16_t seconds) {
        // Sets the saver timeout in seconds with an interval of 0, and flushes so the server
        // applies it at once.
        xcb_set_screen_saver(connection_, seconds, 0, XCB_BLANKING_PREFERRED,
                             XCB_EXPOSURES_ALLOWED);
        xcb_flush(connection_);
    }
    bool saver_on() {
        // A failed query yields a null reply and counts as off; the reply is released with
        // std::free.
        xcb_screensaver_query_info_reply_t* info = xcb_screensaver_query_info_reply(
            connection_, xcb_screensaver_query_info(connection_, root_), nullptr);
        const bool on = info != nullptr && info->state == XCB_SCREENSAVER_STATE_ON;
        std::free(info);
        return on;
    }

  private:
    xcb_connection_t* connection_;
    xcb_window_t root_ = 0;
};

TEST(KeepAwake, HoldsAnIdleAndSleepInhibitorUntilReleased) {
    FakeLogind logind;
    SystemBusAddress bus(logind.address());
    test_support::Xvfb xvfb;
    {
        const std::unique_ptr<KeepAwake> keep_awake =
            acquire_keep_awake(KeepAwakeSettings{.display = xvfb.display()});
        // Both holds succeeded, so no error is recorded.
        EXPECT_TRUE(keep_awake->holding());
        EXPECT_EQ(keep_awake->first_error(), 0);
        const auto inhibitors = logind.inhibitors();
        ASSERT_EQ(inhibitors.size(), 1u);
        EXPECT_EQ(inhibitors[0].what, "sleep:idle");
        EXPECT_EQ(inhibitors[0].who, "BrenmarlowClient");
        EXPECT_EQ(inhibitors[0].mode, "block");
        EXPECT_TRUE(FakeLogind::still_held(inhibitors[0]));
    }
    // The fake keeps its record of the inhibitor after the release, so the test can poll until
    // that record is no longer held.
    const FakeLogind::Inhibitor released = logind.inhibitors().at(0);
    EXPECT_TRUE(FakeLogind::wait_until([&] { return !FakeLogind::still_held(released); }));
}

TEST(KeepAwake, WithoutABusOrADisplayTheFirstErrorIsTold) {
    test_support::TemporaryDirectory nowhere;
    SystemBusAddress bus("unix:path=" + nowhere.file("no_bus_socket"));
    const std::unique_ptr<KeepAwake> without_bus =
        acquire_keep_awake(KeepAwakeSettings{.display = ":9999999"});
    EXPECT_FALSE(without_bus->holding());
    // The bus failed before the display did, so ENOENT is the first error even though both holds
    // failed.
    EXPECT_EQ(without_bus->first_error(), ENOENT);
    // Each missing hold in words, once.
    EXPECT_EQ(without_bus->problem(),
              "the machine may still go to sleep: no login manager (systemd-logind) on the system "
              "bus took the request (sd_bus_open_system: No such file or directory); the screen "
              "saver may still start: the X display did not let it be suspended (Connection "
              "refused)");

    FakeLogind logind;
    SystemBusAddress fake(logind.address());
    const std::unique_ptr<KeepAwake> without_display =
        acquire_keep_awake(KeepAwakeSettings{.display = ":9999999"});
    EXPECT_FALSE(without_display->holding());
    // With the bus present, only the display fails, so its ECONNREFUSED becomes the first error.
    EXPECT_EQ(without_display->first_error(), ECONNREFUSED);
    EXPECT_EQ(without_display->problem(),
              "the screen saver may still start: the X display did not let it be suspended "
              "(Connection refused)");
}

TEST(KeepAwake, TheScreenSaverStaysOffWhileHeldAndComesOnAfter) {
    test_support::Xvfb xvfb;
    SaverProbe probe(xvfb.display());
    ASSERT_TRUE(probe.connected());
    // A one-second saver timeout would turn the saver on during the 2.5 s wait unless it is
    // suspended.
    probe.set_timeout_seconds(1);
    {
        test_support::TemporaryDirectory nowhere;
        // The bus points at a socket that does not exist, so the display hold is the only one this
        // test exercises.
        SystemBusAddress bus("unix:path=" + nowhere.file("no_bus_socket"));
        const std::unique_ptr<KeepAwake> keep_awake =
            acquire_keep_awake(KeepAwakeSettings{.display = xvfb.display()});
        // Past the one-second saver timeout with the saver suspended.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_FALSE(probe.saver_on());
    }
    // Once KeepAwake is gone, the saver comes on by itself.
    EXPECT_TRUE(FakeLogind::wait_until([&] { return probe.saver_on(); }));
}

TEST(Logind, LockSessionAndAMissingBus) {
    FakeLogind logind;
    SystemBusAddress bus(logind.address());
    LogindClient client;
    client.lock_session("c7");
    EXPECT_EQ(logind.locked_sessions(), (std::vector<std::string>{"c7"}));
    test_support::TemporaryDirectory nowhere;
    SystemBusAddress missing("unix:path=" + nowhere.file("none"));
    // Constructing a client with no reachable bus throws std::system_error.
    EXPECT_THROW(LogindClient(), std::system_error);
}

}  // namespace
}  // namespace brenmarlow::platform
