// The account device refresh worker over a scripted account service, and the window's handling
// of its results.
#include "launcher/ui/account_device_refresh.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "protocol/crypto/crypto.h"
#include "tests/launcher/ui/fake_account_api.h"
#include "tests/launcher/ui/wall_driver_test_support.h"
#include "tests/server/relay_test_support.h"

namespace brenmarlow::launcher {
namespace {

using server::testing::eventually;

// A wall-driver window signed in to a fake account API whose summary and device list agree on one
// used device out of 25.
struct AccountWall : testing::WallDriverFixture {
    std::shared_ptr<testing::FakeAccountApi> api = std::make_shared<testing::FakeAccountApi>();
    std::string device = protocol::random_uuid_v4();

    AccountWall() {
        window.account_session = testing::signed_in_session(api, data);
        window.release_config = testing::central_relay_config("127.0.0.1:45001");
        // The summary limit is base 20 plus extra 5, giving 25. The device list must report the
        // same used count and limit, or the refresh fails, as the mismatch test shows.
        api->summary.used = 1;
        api->summary.base_device_limit = 20;
        api->summary.extra_device_limit = 5;
        api->summary.device_limit = 25;
        api->devices.used = 1;
        api->devices.limit = 25;
        // One online device with a fresh random id, for the wall to show.
        api->devices.devices = {{1, "b1", device, "pc-1", "", "online", 0}};
    }
    // Stops and joins any worker before the window and the fake API are destroyed.
    ~AccountWall() { window.wall.shut_down_device_refresh(window.port); }

    // Runs one worker to its posted result.
    std::unique_ptr<DeviceRefreshResult> refresh() {
        // The result comes back as a heap object owned by the posted account_refresh message.
        window.wall.start_device_refresh(window.account_session, window.port);
        EXPECT_TRUE(
            eventually([&] { return port.owned_count(WindowMessage::account_refresh) == 1; }));
        // Takes the message out of the port and assumes ownership of its DeviceRefreshResult, so
        // the result is freed here.
        auto owned = port.take_owned(WindowMessage::account_refresh);
        if (owned.empty()) return nullptr;
        return std::unique_ptr<DeviceRefreshResult>(
            static_cast<DeviceRefreshResult*>(owned.front().release()));
    }
};

TEST(AccountDeviceRefresh, AGoodRefreshFillsTheWallWithTheSummarysLimits) {
    AccountWall wall;
    auto result = wall.refresh();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok);
    EXPECT_TRUE(result->signed_in);
    EXPECT_EQ(result->used, 1u);
    EXPECT_EQ(result->snapshot.extra_device_limit, 5);
    EXPECT_EQ(result->snapshot.device_limit, 25);
    // Applying the result ends the device refresh and starts a wall refresh for the listed
    // devices.
    EXPECT_EQ(handle_device_refresh_result(wall.window, std::move(result)),
              DeviceRefreshOutcome::applied);
    EXPECT_FALSE(wall.window.wall.device_refresh_running);
    EXPECT_TRUE(wall.window.wall.wall_refresh_running);
    EXPECT_EQ(wall.window.account_snapshot.device_limit, 25);
    EXPECT_EQ(wall.window.devices.device_ids, std::vector<std::string>{wall.device});
    // The listed device has been given a session on the wall.
    EXPECT_TRUE(wall.session_of(wall.device));
    // A device paired or removed since the last refresh shows on the account button at once.
    EXPECT_EQ(wall.port.text(ControlId::account_button), account_button_text(wall.window));
    EXPECT_NE(wall.port.text(ControlId::account_button).find(u"1/25"), std::u16string::npos);
}

TEST(AccountDeviceRefresh, ASummaryThatDisagreesWithTheListIsATemporaryFailure) {
    AccountWall wall;
    // The list now reports a limit of 20 against the summary's 25.
    wall.api->devices.limit = 20;
    auto result = wall.refresh();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->ok);
    // The session stays signed in because a mismatch is temporary: the window remains open and
    // shows status text, but no box.
    EXPECT_TRUE(result->signed_in);
    EXPECT_EQ(result->error_message, "Account summary and authoritative device list do not match.");
    EXPECT_EQ(handle_device_refresh_result(wall.window, std::move(result)),
              DeviceRefreshOutcome::temporary_failure);
    EXPECT_EQ(wall.port.text(ControlId::status_label),
              u"账号状态检查暂时失败，已建立的通道仍受租约到期限制。");
    EXPECT_FALSE(wall.window.logged_out);
    EXPECT_TRUE(wall.port.boxes.empty());
}

TEST(AccountDeviceRefresh, AnEndedSessionClosesTheWindowWithItsText) {
    struct Case {
        const char* code;
        std::u16string text;
    };
    for (const Case& c :
         {Case{"SESSION_REPLACED", u"该账号已在新位置登录，当前 Control 已自动退出。"},
          Case{"ACCOUNT_DISABLED", u"账号已被禁用，当前 Control 已停止。"},
          Case{"AUTH_REPAIR_REQUIRED", u"当前账号会话已失效，请重新登录。"}}) {
        SCOPED_TRACE(c.code);
        AccountWall wall;
        // Each of these codes from the account check ends the session: the result is signed out,
        // the window logs out, and one warning box shows the text for that code.
        wall.api->check_error_code = c.code;
        auto result = wall.refresh();
        ASSERT_TRUE(result);
        EXPECT_FALSE(result->ok);
        EXPECT_FALSE(result->signed_in);
        EXPECT_EQ(result->error_code, c.code);
        EXPECT_EQ(handle_device_refresh_result(wall.window, std::move(result)),
                  DeviceRefreshOutcome::session_ended);
        EXPECT_TRUE(wall.window.logged_out);
        ASSERT_EQ(wall.port.boxes.size(), 1u);
        EXPECT_EQ(wall.port.boxes[0].text, c.text);
        EXPECT_EQ(wall.port.boxes[0].icon, MessageBoxIcon::warning);
    }
    AccountWall wall;
    // A missing result is treated as an ended session.
    EXPECT_EQ(handle_device_refresh_result(wall.window, nullptr),
              DeviceRefreshOutcome::session_ended);
}

TEST(AccountDeviceRefresh, ATimerWhileAWorkerRunsStartsNothing) {
    AccountWall wall;
    // hold_list makes the fake block inside the device list call until it is released.
    wall.api->hold_list = true;
    wall.window.wall.start_device_refresh(wall.window.account_session, wall.window.port);
    // Waiting until the worker is inside the call ensures the second start sees it running.
    wall.api->wait_list_entered();
    wall.window.wall.start_device_refresh(wall.window.account_session,
                                          wall.window.port);  // timer 44 again
    wall.api->release_list();
    ASSERT_TRUE(
        eventually([&] { return wall.port.owned_count(WindowMessage::account_refresh) == 1; }));
    wall.window.wall.start_device_refresh(
        wall.window.account_session,
        wall.window.port);  // the result is not handled yet: still nothing
    // Joining the finished worker makes list_calls safe to read.
    wall.window.wall.join_device_refresh();
    // Only one list call was made, despite three starts.
    EXPECT_EQ(wall.api->list_calls, 1);
    EXPECT_EQ(wall.port.owned_count(WindowMessage::account_refresh), 1u);
    // Discarding frees a posted result that has not been handled yet.
    wall.window.wall.discard_device_refresh_results(wall.window.port);
    EXPECT_EQ(wall.port.owned_count(WindowMessage::account_refresh), 0u);
}

// Under ASan a result that nobody frees fails the run at exit.
TEST(AccountDeviceRefresh, ClosingWhileAWorkerBlocksFreesItsResult) {
    AccountWall wall;
    wall.api->hold_list = true;
    wall.window.wall.start_device_refresh(wall.window.account_session, wall.window.port);
    wall.api->wait_list_entered();
    // Setting stop while the worker is blocked makes it finish without posting.
    wall.window.wall.device_refresh.stop.store(true, std::memory_order_release);
    wall.api->release_list();
    // Shutdown joins the worker and must free the unposted result itself.
    wall.window.wall.shut_down_device_refresh(wall.window.port);
    EXPECT_FALSE(wall.window.wall.device_refresh_running);
    EXPECT_EQ(wall.port.owned_count(WindowMessage::account_refresh), 0u);
    wall.window.wall.start_device_refresh(wall.window.account_session,
                                          wall.window.port);  // closing: no new worker
    EXPECT_FALSE(wall.window.wall.device_refresh.thread.joinable());
}

TEST(AccountDeviceRefresh, AWindowGoneBeforeThePostFreesTheResult) {
    AccountWall wall;
    // With the window closed first, the post fails, and the worker has to free the result because
    // no message will own it.
    wall.port.close_window();
    wall.window.wall.start_device_refresh(wall.window.account_session, wall.window.port);
    wall.window.wall.join_device_refresh();
    EXPECT_EQ(wall.port.owned_count(WindowMessage::account_refresh), 0u);
}

}  // namespace
}  // namespace brenmarlow::launcher
