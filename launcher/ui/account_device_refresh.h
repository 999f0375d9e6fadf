#pragma once
// Account mode's device refresh: a short-lived worker checks the session, reads the account
// summary and the authoritative device list, checks that they agree, takes a fresh snapshot and
// posts it all to the window as one owned result. At most one worker runs; its result is the
// window's once posted, and a result nobody takes (the window closing) is freed with its message.
//
// The worker is the wall's (`ScreenWall::start_device_refresh`, `join_device_refresh`,
// `discard_device_refresh_results`, `shut_down_device_refresh`).
//
// Threading: start, join, discard and the result's handling belong to the window's thread. The
// worker touches nothing of the window but the stop flag (atomic) and the port's `post_owned`.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "account/account_api_records.h"
#include "account/account_session.h"
#include "launcher/ui/launcher_window.h"
#include "launcher/ui/window_port.h"

namespace brenmarlow::launcher {

struct DeviceRefreshResult final : PostedPayload {
    bool ok = false;
    bool signed_in = false;
    account::AccountSessionSnapshot snapshot;  // limits from the summary
    std::uint64_t used = 0;
    account::AccountDeviceList devices;
    std::string error_code;  // of the service's answer, e.g. "SESSION_REPLACED"
    std::string error_message;
};

struct DeviceRefreshTask {
    std::shared_ptr<account::AccountSession> session;
    WindowPort* window = nullptr;
    const std::atomic<bool>* stop = nullptr;
};

// The worker's body; never throws.
void refresh_account_devices(DeviceRefreshTask task);

// What the window does after a result.
enum class DeviceRefreshOutcome : std::int32_t {
    applied = 0,            // the list was taken (or the wall is paused)
    temporary_failure = 1,  // the service failed but the session stands; status written
    session_ended = 2,      // `logged_out` set and the box shown: the window closes now
};

// The account button's text: the user name and the devices used of the account's limit.
std::u16string account_button_text(const LauncherWindow& window);

// The refresh result message; a missing result counts as an ended session.
DeviceRefreshOutcome handle_device_refresh_result(LauncherWindow& window,
                                                  std::unique_ptr<DeviceRefreshResult> result);

}  // namespace brenmarlow::launcher
