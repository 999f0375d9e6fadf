#pragma once
// What the console's login window does, without the window: the saved session tried first, then
// log in or register, and a forced password change when the account demands one. Network work
// runs on one worker thread at a time whose result comes back through the view; the rest runs on
// the window's thread. Texts are the window's own (UTF-8).

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "account/account_session.h"

namespace brenmarlow::account {

enum class LoginOperation : std::int32_t {
    verify_saved_session = 1,
    login = 2,
    register_account = 3,
    set_new_password = 4
};

struct LoginResult {
    LoginOperation operation = LoginOperation::verify_saved_session;
    bool ok = false;
    bool signed_in = false;
    bool must_change_password = false;
    std::string code;
    std::string message;
    std::string cause;  // for the log: the transport's reason or the HTTP status; never a secret
    std::string origin;  // for the log: the service that was tried (scheme, host and port)
};

enum class LoginMode { login, password_change };

// Which controls take input; everything is disabled while an operation runs.
struct LoginControls {
    bool user_name = false;
    bool register_button = false;
    bool passwords = false;  // both password edits
    bool primary = false;
    bool exit = false;
    bool operator==(const LoginControls&) const = default;
};

// The window as the controller sees it. post_result is the only call made from the worker
// thread; every other call comes on the window's thread.
class LoginView {
  public:
    virtual ~LoginView() = default;
    virtual void show_status(const std::string& text) = 0;
    virtual void enable(const LoginControls& controls) = 0;
    // Labels and buttons of the mode; both password edits emptied, the user name emptied in login
    // mode and showing the verified state in password-change mode.
    virtual void show_mode(LoginMode mode) = 0;
    virtual void focus_user_name() = 0;
    virtual void focus_password() = 0;
    // Hands the result to the window's thread, which calls on_result with it.
    virtual void post_result(std::unique_ptr<LoginResult> result) = 0;
    virtual void finish() = 0;  // the dialog ends
};

// The status text for a failed operation.
std::string login_error_text(const LoginResult* result);
// The operation's body, on the worker thread; never throws.
LoginResult run_login_operation(AccountSession& session, LoginOperation operation,
                                std::string first, std::string second);

class LoginController {
  public:
    LoginController(AccountSession& session, LoginView& view);
    ~LoginController();  // joins a running worker
    LoginController(const LoginController&) = delete;
    LoginController& operator=(const LoginController&) = delete;

    void start();  // the saved session first
    // The primary button (log in, or set the new password) and the register button, with the
    // three edits' texts as UTF-16.
    void primary(std::u16string user_name, std::u16string password, std::u16string confirmation);
    void register_account(std::u16string user_name, std::u16string password);
    // False while an operation runs: the window stays.
    bool may_close() const { return !busy(); }
    void on_result(std::unique_ptr<LoginResult> result);

    bool busy() const { return operation_.has_value(); }
    LoginMode mode() const { return mode_; }
    bool signed_in() const { return signed_in_; }

  private:
    void start_operation(LoginOperation operation, std::string first, std::string second);
    void validate(bool register_clicked, std::u16string& user_name, std::u16string& password,
                  std::u16string& confirmation);
    void reenable();
    void show_mode(LoginMode mode, const char* status);

    AccountSession& session_;
    LoginView& view_;
    std::optional<LoginOperation> operation_;
    std::thread worker_;
    LoginMode mode_ = LoginMode::login;
    bool signed_in_ = false;
};

}  // namespace brenmarlow::account
