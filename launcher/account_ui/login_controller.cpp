/*
 * Drives the login window from the window's thread. validate checks the typed texts, converts them
 * to UTF-8 and wipes the UTF-16 passwords. start_operation then disables all controls and runs the
 * network call on one worker thread, whose result returns through the view to on_result. Startup
 * tries the saved session first. A result that demands a password change switches to
 * password_change mode, where only the new password and its confirmation are used, and a finished
 * change returns to login mode for a fresh sign-in. Failures keep the form open with one status
 * sentence, and the details go to standard error.
 */
#include "launcher/account_ui/login_controller.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <string>
#include <system_error>
#include <utility>

#include "account/http/api_response.h"
#include "launcher/text_utilities.h"
#include "protocol/crypto/crypto.h"

namespace brenmarlow::account {
namespace {

using launcher::try_utf8_to_wide;
using launcher::wide_to_utf8;

// Shown for a missing result, an empty unmapped message, and when the worker thread cannot be
// created.
constexpr const char* connect_failure_text = "无法连接账号服务，请检查网络或服务配置。";
constexpr const char* invalid_input_text = "输入包含无效字符，请重新输入。";

// A value outside the four enumerators falls through the switch to the throw.
const char* busy_text(LoginOperation operation) {
    switch (operation) {
        case LoginOperation::verify_saved_session:
            return "正在验证已保存的登录状态…";
        case LoginOperation::login:
            return "正在登录…";
        case LoginOperation::register_account:
            return "正在注册…";
        case LoginOperation::set_new_password:
            return "正在修改密码…";
    }
    throw std::logic_error("Invalid account operation.");
}

// A high surrogate must be directly followed by a low one, and a low surrogate may only appear as
// the second unit of such a pair. Example: {0xD83D, 0xDE00} passes, while {0xDE00} or a trailing
// 0xD83D fails.
bool has_unpaired_surrogate(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
                return true;
            }
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return true;
        }
    }
    return false;
}

// Overwrites the password bytes before clear, which alone would leave them in the buffer.
void wipe(std::u16string& text) {
    protocol::secure_wipe(text.data(), text.size() * sizeof(char16_t));
    text.clear();
}

// Both bounds are inclusive and count UTF-16 units, so a character outside the Basic Multilingual
// Plane counts as two.
bool within(const std::u16string& text, std::size_t low, std::size_t high) {
    return text.size() >= low && text.size() <= high;
}

}  // namespace

// Known codes win, with RATE_LIMITED and AUTH_BUSY sharing one text. A service message that is not
// valid UTF-8 is replaced by a fixed text.
std::string login_error_text(const LoginResult* result) {
    if (result == nullptr) {
        return connect_failure_text;
    }
    static const std::pair<const char*, const char*> known[] = {
        {"INVALID_CREDENTIALS", "用户名或密码错误。"},
        {"USERNAME_EXISTS", "该用户名已被注册。"},
        {"ACCOUNT_DISABLED", "账号已被禁用，请联系管理员。"},
        {"SESSION_REPLACED", "该账号已在新位置登录，当前会话已退出。"},
        {"RATE_LIMITED", "请求过于频繁，请稍后重试。"},
        {"AUTH_BUSY", "请求过于频繁，请稍后重试。"},
        {"CLIENT_UPGRADE_REQUIRED", "当前客户端版本过低，请先升级。"},
    };
    for (const auto& [code, text] : known) {
        if (result->code == code) {
            return text;
        }
    }
    if (result->message.empty()) {
        return connect_failure_text;
    }
    return try_utf8_to_wide(result->message) ? result->message : "未知错误";
}

namespace {

// The reasons nested inside `error`, innermost last, joined by "; ".
std::string nested_causes(const std::exception& error) {
    std::string causes;
    try {
        // rethrow_if_nested throws only when error carries a nested exception, so a plain
        // exception leaves causes empty. Example: called on A, which nests B, which nests C, this
        // yields "B; C"; A's own text is already in message.
        std::rethrow_if_nested(error);
    } catch (const std::exception& inner) {
        const std::string deeper = nested_causes(inner);
        causes = inner.what();
        if (!deeper.empty()) causes += "; " + deeper;
    } catch (...) {
        // A nested object that is not a std::exception is reported as "unknown".
        causes = "unknown";
    }
    return causes;
}

}  // namespace

// Runs on the worker thread and catches every std::exception, so the wipes at the end run on
// success and failure alike. For set_new_password only second is used and signed_in stays false.
// must_change_password is read only after a sign-in.
LoginResult run_login_operation(AccountSession& session, LoginOperation operation,
                                std::string first, std::string second) {
    LoginResult result;
    result.operation = operation;
    try {
        switch (operation) {
            case LoginOperation::verify_saved_session:
                result.signed_in = session.restore_saved_session();
                break;
            case LoginOperation::login:
                session.adopt_credentials(
                    session.api()->login(std::move(first), std::move(second)));
                result.signed_in = session.is_signed_in();
                break;
            case LoginOperation::register_account:
                session.adopt_credentials(
                    session.api()->register_account(std::move(first), std::move(second)));
                result.signed_in = session.is_signed_in();
                break;
            case LoginOperation::set_new_password:
                session.change_password(std::move(second));
                break;
        }
        if (result.signed_in) {
            result.must_change_password = session.snapshot().must_change_password;
        }
        result.ok = true;
    } catch (const ApiException& error) {
        result.code = error.code();
        result.message = error.message();
        // The logged cause of a service error is only the HTTP status, never the service message
        // or a credential.
        result.cause = "HTTP status " + std::to_string(error.http_status());
    } catch (const std::exception& error) {
        result.message = error.what();
        result.cause = nested_causes(error);
    }
    // The service origin is attached only to failures, for the standard-error line in on_result.
    if (!result.ok) result.origin = session.api()->origin();
    protocol::secure_wipe(first);
    protocol::secure_wipe(second);
    return result;
}

LoginController::LoginController(AccountSession& session, LoginView& view)
    : session_(session), view_(view) {}

LoginController::~LoginController() {
    if (worker_.joinable()) {
        worker_.join();
    }
}

void LoginController::start() { start_operation(LoginOperation::verify_saved_session, {}, {}); }

// The three texts go to validate by reference, and it wipes the passwords in place.
void LoginController::primary(std::u16string user_name, std::u16string password,
                              std::u16string confirmation) {
    validate(false, user_name, password, confirmation);
}

void LoginController::register_account(std::u16string user_name, std::u16string password) {
    std::u16string no_confirmation;
    validate(true, user_name, password, no_confirmation);
}

// Runs before any operation starts, so a rejection leaves the controls as they were. In
// password_change mode the user name is ignored, and show_mode empties both password edits before
// the status appears.
void LoginController::validate(bool register_clicked, std::u16string& user_name,
                               std::u16string& password, std::u16string& confirmation) {
    if (busy()) {
        return;
    }
    const bool changing = mode_ == LoginMode::password_change;
    if (has_unpaired_surrogate(user_name) || has_unpaired_surrogate(password) ||
        has_unpaired_surrogate(confirmation)) {
        wipe(password);
        wipe(confirmation);
        view_.show_status(invalid_input_text);
        return;
    }
    if (changing) {
        // Both edits must match unit for unit and be 8 to 128 units long.
        const bool valid = within(password, 8, 128) && password == confirmation;
        if (!valid) {
            wipe(password);
            wipe(confirmation);
            view_.show_mode(LoginMode::password_change);
            reenable();
            view_.show_status("新密码需要 8–128 个字符，且两次输入必须一致。");
            return;
        }
        std::string new_password = wide_to_utf8(password);
        wipe(password);
        wipe(confirmation);
        start_operation(LoginOperation::set_new_password, {}, std::move(new_password));
        return;
    }
    // Login and register share these limits: 4 to 32 units of user name and 8 to 128 units of
    // password. Register passes an empty confirmation, which is never compared on this path.
    if (!within(user_name, 4, 32) || !within(password, 8, 128)) {
        wipe(password);
        view_.show_status("用户名需要 4–32 位，密码需要 8–128 个字符。");
        return;
    }
    std::string secret = wide_to_utf8(password);
    wipe(password);
    start_operation(register_clicked ? LoginOperation::register_account : LoginOperation::login,
                    wide_to_utf8(user_name), std::move(secret));
}

// busy() stays true until on_result joins the worker, so worker_ is never assigned while joinable;
// assigning to a joinable std::thread would terminate.
void LoginController::start_operation(LoginOperation operation, std::string first,
                                      std::string second) {
    if (busy()) {
        return;
    }
    operation_ = operation;
    view_.enable({});
    view_.show_status(busy_text(operation));
    try {
        worker_ = std::thread(
            [this, operation, first = std::move(first), second = std::move(second)]() mutable {
                view_.post_result(std::make_unique<LoginResult>(
                    run_login_operation(session_, operation, std::move(first), std::move(second))));
            });
    } catch (const std::system_error&) {
        // No worker: the form comes back with the generic failure text.
        operation_.reset();
        reenable();
        view_.show_status(connect_failure_text);
    }
}

// Checks in order: failure, no saved session, a finished password change, a required change, then
// sign-in. finished is read before operation_ is reset and falls back to verify_saved_session.
void LoginController::on_result(std::unique_ptr<LoginResult> result) {
    const LoginOperation finished = operation_.value_or(LoginOperation::verify_saved_session);
    if (worker_.joinable()) {
        worker_.join();
    }
    operation_.reset();
    if (!result || !result->ok) {
        // The window has room for one sentence; the terminal gets what went wrong underneath.
        if (result) {
            std::cerr << "[BrenmarlowControl] account service request failed: " << result->message
                      << (result->origin.empty() ? "" : " origin=" + result->origin)
                      << (result->cause.empty() ? "" : " cause=" + result->cause) << '\n';
        }
        reenable();
        view_.show_status(login_error_text(result.get()));
        return;
    }
    if (finished == LoginOperation::verify_saved_session && !result->signed_in) {
        reenable();
        view_.show_status("请登录或注册账号。默认包含 20 台设备额度。");
        view_.focus_user_name();
        return;
    }
    if (finished == LoginOperation::set_new_password) {
        show_mode(LoginMode::login, "密码已修改，请使用新密码重新登录。");
        view_.focus_user_name();
        return;
    }
    // must_change_password is set only when the operation signed in, so this branch follows a
    // login, a registration or a restored session.
    if (result->must_change_password) {
        show_mode(LoginMode::password_change, "管理员已重置密码，必须先设置新密码。");
        view_.focus_password();
        return;
    }
    // This is the only path that sets signed_in_ and ends the dialog.
    signed_in_ = result->signed_in;
    view_.finish();
}

// The user name and register button take input only in login mode; in password_change mode only
// the password edits, primary and exit do.
void LoginController::reenable() {
    const bool login = mode_ == LoginMode::login;
    view_.enable({.user_name = login,
                  .register_button = login,
                  .passwords = true,
                  .primary = true,
                  .exit = true});
}

void LoginController::show_mode(LoginMode mode, const char* status) {
    mode_ = mode;
    view_.show_mode(mode);
    reenable();
    view_.show_status(status);
}

}  // namespace brenmarlow::account
