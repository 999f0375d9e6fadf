/*
 * Runs the device refresh on a worker thread and applies its posted result on the window's thread.
 * The worker puts the session check, the summary, the device list and the snapshot into one
 * result. It records any exception in that result instead of throwing, then either drops the
 * result when the stop flag is set or posts it as owned. The handler joins the worker first. It
 * then picks one outcome: applied, a temporary failure that keeps the session, or an ended session
 * with a warning box chosen by the error code.
 */
#include "launcher/ui/account_device_refresh.h"

#include <exception>
#include <thread>
#include <utility>

#include "account/http/api_response.h"
#include "launcher/build_flavor.h"
#include "launcher/text_utilities.h"
#include "launcher/ui/wall_input.h"
#include "launcher/ui/wall_refresh.h"

namespace brenmarlow::launcher {

// Every failure path still fills signed_in from the session. The handler uses that flag to tell a
// temporary failure from an ended session.
void refresh_account_devices(DeviceRefreshTask task) {
    auto result = std::make_unique<DeviceRefreshResult>();
    account::AccountSession& session = *task.session;
    try {
        session.check_session();
        const account::AccountSummary summary = session.account_summary();
        result->devices = session.list_devices();
        // Either mismatch fails the whole refresh, so a result never carries counts from two
        // disagreeing reads. For example, a summary used of 3 against a list used of 4 lands in
        // the std::exception branch.
        if (summary.used != result->devices.used || summary.device_limit != result->devices.limit) {
            throw std::runtime_error("Account summary and authoritative device list do not match.");
        }
        result->snapshot = session.snapshot();
        // The snapshot's three limits are overwritten with the summary's, the read that was just
        // checked against the device list.
        result->snapshot.base_device_limit = summary.base_device_limit;
        result->snapshot.extra_device_limit = summary.extra_device_limit;
        result->snapshot.device_limit = summary.device_limit;
        // A negative used count is clamped to 0 before the unsigned cast, so -1 becomes 0 rather
        // than a huge number.
        result->used = static_cast<std::uint64_t>(std::max<std::int64_t>(summary.used, 0));
        result->signed_in = result->snapshot.signed_in;
        result->ok = true;
    } catch (const account::ApiException& failure) {
        result->ok = false;
        result->signed_in = session.is_signed_in();
        result->error_code = failure.code();
        result->error_message = failure.message();
    } catch (const std::exception& failure) {
        result->ok = false;
        result->signed_in = session.is_signed_in();
        result->error_message = failure.what();
    } catch (...) {
        result->ok = false;
        result->signed_in = session.is_signed_in();
    }
    // Checked after all the reads, so a stop set during a slow service call still prevents the
    // post.
    if (task.stop != nullptr && task.stop->load(std::memory_order_acquire)) {
        return;  // the window is closing: the result is freed here
    }
    if (task.window != nullptr) {
        // A refused post frees the result inside the port.
        task.window->post_owned(WindowMessage::account_refresh, std::move(result));
    }
}

// Signed out, the text is a fixed label. Signed in, it is the name, two spaces, then used/limit; a
// user with 3 of 5 devices gets "name  3/5".
std::u16string account_button_text(const LauncherWindow& window) {
    const account::AccountSessionSnapshot& snapshot = window.account_snapshot;
    if (!snapshot.signed_in) {
        return u"账号设备";
    }
    std::u16string text = utf8_to_wide(snapshot.username);
    text += u"  ";
    text += utf8_to_wide(std::to_string(window.account_devices_used));
    text += u"/";
    text += utf8_to_wide(std::to_string(snapshot.device_limit));
    return text;
}

DeviceRefreshOutcome handle_device_refresh_result(LauncherWindow& window,
                                                  std::unique_ptr<DeviceRefreshResult> result) {
    // The worker that posted this result is joined before any of its data is applied.
    window.wall.join_device_refresh();
    // Only an ok result from a signed-in session is applied. An ok result with signed_in false
    // falls through to the ended-session path.
    if (result && result->ok && result->signed_in) {
        window.account_snapshot = result->snapshot;
        window.account_devices_used = result->used;
        // The account button shows the device count: a pairing or removal changes it.
        if (window.port != nullptr) {
            window.port->set_text(ControlId::account_button, account_button_text(window));
        }
        // The device list reaches the wall only in account mode with the wall not paused.
        // Otherwise only the snapshot, the count and the button text change.
        if (is_account_mode(window) && !window.wall.wall_paused) {
            window.wall.wall_refresh_running = true;
            const WallVideoSettings video = wall_video_settings(window.port);
            window.wall.apply_account_device_list(window.wall_window, result->devices, video.codec,
                                                  video.fps, video.preset);
        }
        repaint_screen_wall(window.port);
        return DeviceRefreshOutcome::applied;
    }
    // A failed read while the session still reports signed in keeps the session and only writes
    // the status line.
    if (result && result->signed_in) {
        set_status_text(window, u"账号状态检查暂时失败，已建立的通道仍受租约到期限制。");
        return DeviceRefreshOutcome::temporary_failure;
    }
    // Reached with a null result or a signed-out one; logged_out tells the caller that the window
    // closes.
    window.logged_out = true;
    std::u16string_view text = u"当前账号会话已失效，请重新登录。";
    // The service's error code chooses the box text. Any other code, or none, keeps the generic
    // expired-session text.
    if (result && result->error_code == "SESSION_REPLACED") {
        text = u"该账号已在新位置登录，当前 Control 已自动退出。";
    } else if (result && result->error_code == "ACCOUNT_DISABLED") {
        text = u"账号已被禁用，当前 Control 已停止。";
    }
    if (window.port != nullptr) {
        window.port->message_box(text, product_display_name(window.context.flavor),
                                 MessageBoxIcon::warning, MessageBoxButtons::ok);
    }
    return DeviceRefreshOutcome::session_ended;
}

}  // namespace brenmarlow::launcher
