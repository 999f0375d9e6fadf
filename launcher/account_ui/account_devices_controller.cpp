/*
 * Drives the account and devices window from the window's thread. Each action first checks that no
 * operation runs and that the window has not ended; start_operation then disables every control
 * and hands the account call to one worker thread, whose result comes back through the view to
 * on_result. A pairing runs as two operations, inspect_pairing and then approve_pairing once the
 * user confirms the previewed fingerprint. Between them the typed code is kept in UTF-8 in
 * pending_code_, and it is wiped when the pairing finishes, fails or is cancelled. A successful
 * result replaces the cached device list, usage counts and selection, and a failure that leaves
 * the session signed out ends the window with session_ended.
 */
#include "launcher/account_ui/account_devices_controller.h"

#include <stdexcept>
#include <system_error>
#include <utility>

#include "account/http/api_response.h"
#include "launcher/text_utilities.h"
#include "protocol/crypto/crypto.h"

namespace brenmarlow::account {
namespace {

// Used when there is no result, when the service gave neither a known code nor a message, and when
// the worker thread cannot be created.
constexpr const char* generic_failure_text = "请求失败，请稍后重试。";
// Fewer UTF-16 units than this never reach the service.
constexpr std::size_t shortest_pairing_code = 4;

// Status text shown while an operation runs; a value outside the four enumerators falls through
// the switch to the throw.
const char* busy_text(AccountOperation operation) {
    switch (operation) {
        case AccountOperation::refresh_devices:
            return "正在刷新设备列表…";
        case AccountOperation::inspect_pairing:
            return "正在检查配对码…";
        case AccountOperation::approve_pairing:
            return "正在绑定设备…";
        case AccountOperation::remove_device:
            return "正在移除设备…";
    }
    throw std::logic_error("Invalid account management operation.");
}

// Service texts are shown only when they are valid UTF-8.
std::string shown(const std::string& utf8) { return launcher::try_utf8_to_wide(utf8) ? utf8 : "?"; }

// Overwrites the UTF-16 buffer, two bytes per unit, before clear, because clear only resets the
// length and would leave the typed code in the storage.
void wipe(std::u16string& text) {
    protocol::secure_wipe(text.data(), text.size() * sizeof(char16_t));
    text.clear();
}

}  // namespace

// A known service code wins over the service's message, so those cases always read the same.
// Otherwise a non-empty message is shown, as "?" if it is not valid UTF-8, and an empty message
// falls back to the generic text.
std::string account_error_text(const AccountOperationResult* result) {
    if (result == nullptr) {
        return generic_failure_text;
    }
    static const std::pair<const char*, const char*> known[] = {
        {"DEVICE_LIMIT_REACHED", "账号设备数量已达上限。"},
        {"PAIRING_CODE_INVALID", "配对码无效，请在 Agent 上重新生成。"},
        {"PAIRING_CODE_EXPIRED", "配对码已过期，请在 Agent 上重新生成。"},
        {"DEVICE_ALREADY_BOUND", "该设备已绑定其他账号。"},
        {"SESSION_REPLACED", "账号已在新位置登录，当前会话已退出。"},
        {"ACCOUNT_DISABLED", "账号已被禁用。"},
    };
    for (const auto& [code, text] : known) {
        if (result->code == code) {
            return text;
        }
    }
    return result->message.empty() ? generic_failure_text : shown(result->message);
}

// Example: slot 3, name "A", online "yes", fingerprint "ff" gives "#3  A  [yes]  ff"; each service
// text goes through shown, so invalid UTF-8 appears as "?".
std::string account_device_line(const AccountDevice& device) {
    return "#" + std::to_string(device.slot_no) + "  " + shown(device.device_name) + "  [" +
           shown(device.online) + "]  " + shown(device.fingerprint);
}

std::string pairing_code_to_utf8(std::u16string_view code) {
    std::string utf8;
    // Each lone UTF-16 unit yields at most three bytes and a surrogate pair yields four bytes for
    // two units, so three bytes per unit always suffices.
    utf8.reserve(code.size() * 3);
    for (std::size_t i = 0; i < code.size(); ++i) {
        char32_t point = code[i];
        // A high surrogate directly followed by a low one becomes one code point: 0xD83D, 0xDE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and i then skips the low unit.
        if (point >= 0xD800 && point <= 0xDBFF && i + 1 < code.size() && code[i + 1] >= 0xDC00 &&
            code[i + 1] <= 0xDFFF) {
            point =
                0x10000 + ((point - 0xD800) << 10) + (static_cast<char32_t>(code[i + 1]) - 0xDC00);
            ++i;
        } else if (point >= 0xD800 && point <= 0xDFFF) {
            protocol::secure_wipe(utf8);
            throw std::invalid_argument("Pairing code is not valid Unicode.");
        }
        const auto byte = [](char32_t value) { return static_cast<char>(value); };
        // Standard UTF-8 lengths by code point range; for example U+00E9 takes the two-byte branch
        // as 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
        if (point < 0x80) {
            utf8 += byte(point);
        } else if (point < 0x800) {
            utf8 += byte(0xC0 | (point >> 6));
            utf8 += byte(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            utf8 += byte(0xE0 | (point >> 12));
            utf8 += byte(0x80 | ((point >> 6) & 0x3F));
            utf8 += byte(0x80 | (point & 0x3F));
        } else {
            utf8 += byte(0xF0 | (point >> 18));
            utf8 += byte(0x80 | ((point >> 12) & 0x3F));
            utf8 += byte(0x80 | ((point >> 6) & 0x3F));
            utf8 += byte(0x80 | (point & 0x3F));
        }
    }
    return utf8;
}

// Runs on the worker thread. The parameters are taken by value, so the wipes at the end clear this
// call's own copies. Every std::exception is caught, so those wipes run after both success and
// failure. first is the pairing code, the pairing id or the binding id; second is the pairing code
// during approval.
AccountOperationResult run_account_operation(AccountSession& session, AccountOperation operation,
                                             std::string first, std::string second) {
    AccountOperationResult result;
    result.operation = operation;
    // Copies the counts and moves the devices out of a list into the result; a successful
    // inspect_pairing keeps the default usage, limit and empty device list.
    const auto take_list = [&result](AccountDeviceList list) {
        result.used = list.used;
        result.limit = list.limit;
        result.devices = std::move(list.devices);
    };
    try {
        switch (operation) {
            case AccountOperation::refresh_devices:
                take_list(session.list_devices());
                break;
            case AccountOperation::inspect_pairing:
                result.preview = session.inspect_pairing(first);
                break;
            // Approval and removal are followed by a fresh list, so the window can redraw from one
            // result; if that list call throws, the result reports failure even though the change
            // call already returned.
            case AccountOperation::approve_pairing:
                session.approve_pairing(first, second);
                take_list(session.list_devices());
                break;
            case AccountOperation::remove_device:
                session.remove_device(first);
                take_list(session.list_devices());
                break;
            default:
                throw std::logic_error("Invalid account management operation.");
        }
        result.ok = true;
    } catch (const ApiException& error) {
        result.code = error.code();
        result.message = error.message();
    } catch (const std::exception& error) {
        result.message = error.what();
    }
    protocol::secure_wipe(first);
    protocol::secure_wipe(second);
    return result;
}

AccountDevicesController::AccountDevicesController(AccountSession& session,
                                                   AccountDevicesView& view)
    : session_(session), view_(view) {}

// Joins a worker that is still running, so it cannot outlive session_ and view_, and then wipes
// any code kept between inspect and approve.
AccountDevicesController::~AccountDevicesController() {
    if (worker_.joinable()) {
        worker_.join();
    }
    protocol::secure_wipe(pending_code_);
}

void AccountDevicesController::start() {
    view_.show_account("当前账号：" + shown(session_.snapshot().username));
    start_operation(AccountOperation::refresh_devices, {}, {});
}

void AccountDevicesController::refresh() {
    start_operation(AccountOperation::refresh_devices, {}, {});
}

// While an operation runs the line is only stored, so a click cannot re-enable controls early; a
// later successful list clears it again in render.
void AccountDevicesController::select(std::optional<std::size_t> line) {
    selected_ = line;
    if (!busy() && !ended_) {
        reenable();
    }
}

void AccountDevicesController::remove_selected() {
    // The bounds check rejects an index that no longer fits devices_; the binding id is copied
    // before the modal question.
    if (busy() || ended_ || !selected_ || *selected_ >= devices_.size()) {
        return;
    }
    const std::string binding = devices_[*selected_].binding_id;
    if (view_.ask(AccountQuestion::remove_device,
                  "移除后将立即释放一个设备槽位，该 Agent 不能再申请新租约。确定继续？")) {
        start_operation(AccountOperation::remove_device, binding, {});
    }
}

// Every path wipes the UTF-16 text. Fewer than four units are rejected locally, and an unpaired
// surrogate is reported as an invalid format, in both cases without contacting the service.
void AccountDevicesController::pair(std::u16string code) {
    if (busy() || ended_) {
        wipe(code);
        return;
    }
    if (code.size() < shortest_pairing_code) {
        wipe(code);
        view_.clear_pairing_code();
        view_.show_status("请输入 Agent 显示的 5 分钟配对码。");
        return;
    }
    std::string utf8;
    try {
        utf8 = pairing_code_to_utf8(code);
    } catch (const std::exception&) {
        wipe(code);
        view_.clear_pairing_code();
        view_.show_status("配对码格式无效，请重新输入。");
        return;
    }
    wipe(code);
    view_.clear_pairing_code();
    // Wipes any earlier pending code first, because move assignment would release it without
    // wiping. The new code is then both the inspect_pairing argument and the copy kept for
    // approve_pairing.
    drop_pending_code();
    pending_code_ = std::move(utf8);
    start_operation(AccountOperation::inspect_pairing, pending_code_, {});
}

// Logout and close both go through end, which marks the window ended so that later clicks and
// results are ignored.
void AccountDevicesController::logout() {
    if (busy() || ended_) {
        return;
    }
    if (view_.ask(AccountQuestion::logout, "退出前会先停止当前 Control 通道，下次需要重新登录。")) {
        end(AccountWindowResult::logout_confirmed);
    }
}

void AccountDevicesController::close() {
    if (!busy() && !ended_) {
        end(AccountWindowResult::closed);
    }
}

// Rechecks busy and ended because on_result also calls this directly for approval, and a refused
// call wipes the texts it was given. busy() stays true until on_result joins the worker, so
// worker_ is never assigned while joinable; assigning to a joinable std::thread would terminate.
void AccountDevicesController::start_operation(AccountOperation operation, std::string first,
                                               std::string second) {
    if (busy() || ended_) {
        protocol::secure_wipe(first);
        protocol::secure_wipe(second);
        return;
    }
    operation_ = operation;
    view_.enable({});
    view_.show_status(busy_text(operation));
    try {
        worker_ = std::thread(
            [this, operation, first = std::move(first), second = std::move(second)]() mutable {
                view_.post_result(std::make_unique<AccountOperationResult>(run_account_operation(
                    session_, operation, std::move(first), std::move(second))));
            });
    } catch (const std::system_error&) {
        // No worker: the window comes back with the generic failure text.
        operation_.reset();
        // Only the pairing operations depend on the pending code, so only they drop it when no
        // thread could be created.
        if (operation == AccountOperation::inspect_pairing ||
            operation == AccountOperation::approve_pairing) {
            drop_pending_code();
        }
        reenable();
        view_.show_status(generic_failure_text);
    }
}

// finished is read before operation_ is reset and falls back to refresh_devices when none is
// recorded. Joining comes first because the worker that posted this result may still be exiting.
// Once the window has ended, the result is only discarded.
void AccountDevicesController::on_result(std::unique_ptr<AccountOperationResult> result) {
    const AccountOperation finished = operation_.value_or(AccountOperation::refresh_devices);
    if (worker_.joinable()) {
        worker_.join();
    }
    operation_.reset();
    if (ended_) {
        return;
    }
    // A successful preview asks the user to compare fingerprints. Yes starts approval with the
    // pairing id and the kept code; No wipes the code and returns the controls.
    if (result && result->ok && finished == AccountOperation::inspect_pairing) {
        const PairingPreview& preview = result->preview;
        const std::string question = "设备：" + shown(preview.device_name) + "\n指纹：" +
                                     shown(preview.fingerprint) +
                                     "\n\n请在 Agent 电脑上核对指纹。确认绑定到当前账号？";
        if (view_.ask(AccountQuestion::confirm_pairing, question)) {
            std::string code = std::move(pending_code_);
            // A moved-from string has unspecified contents, so clear makes
            // has_pending_pairing_code false while the code travels to the worker.
            pending_code_.clear();
            start_operation(AccountOperation::approve_pairing, preview.pairing_id, std::move(code));
            return;
        }
        drop_pending_code();
        reenable();
        view_.show_status("已取消配对。");
        return;
    }
    // Refresh, approval and removal all return a list, which replaces the cached one; the pairing
    // edit and pending code are cleared because any pairing is over.
    if (result && result->ok) {
        used_ = result->used;
        limit_ = result->limit;
        devices_ = std::move(result->devices);
        drop_pending_code();
        view_.clear_pairing_code();
        render();
        view_.show_status(finished == AccountOperation::refresh_devices ? "设备列表已更新。"
                                                                        : "设备绑定信息已更新。");
        return;
    }
    // After a failed inspect or approve the code is wiped, so it must be typed again.
    if (finished == AccountOperation::inspect_pairing ||
        finished == AccountOperation::approve_pairing) {
        drop_pending_code();
        view_.clear_pairing_code();
    }
    const std::string text = account_error_text(result.get());
    // If the session is still signed in, the failure is shown as status. Otherwise it appears as a
    // modal warning and the window ends with session_ended.
    if (session_.is_signed_in()) {
        reenable();
        view_.show_status(text);
        return;
    }
    result_ = AccountWindowResult::session_ended;
    view_.warn(text);
    end(AccountWindowResult::session_ended);
}

// Rebuilds the list lines and drops the selection to match show_devices, which leaves no line
// selected; the controls are then re-enabled with remove off until a new selection.
void AccountDevicesController::render() {
    std::vector<std::string> lines;
    lines.reserve(devices_.size());
    for (const AccountDevice& device : devices_) {
        lines.push_back(account_device_line(device));
    }
    selected_.reset();
    view_.show_devices(lines);
    view_.show_usage("已用 " + std::to_string(used_) + " / " + std::to_string(limit_) +
                     " 台（默认免费 20 台）");
    reenable();
}

// remove is enabled only when the selection indexes the current devices_.
void AccountDevicesController::reenable() {
    view_.enable({.refresh = true,
                  .remove = selected_.has_value() && *selected_ < devices_.size(),
                  .pairing = true,
                  .logout = true,
                  .close = true});
}

// Wipes the bytes before clear, because clear alone only resets the length.
void AccountDevicesController::drop_pending_code() {
    protocol::secure_wipe(pending_code_);
    pending_code_.clear();
}

// ended_ is set before finish, so any click or result that arrives while the dialog closes does
// nothing.
void AccountDevicesController::end(AccountWindowResult result) {
    ended_ = true;
    result_ = result;
    drop_pending_code();
    view_.clear_pairing_code();
    view_.finish(result);
}

}  // namespace brenmarlow::account
