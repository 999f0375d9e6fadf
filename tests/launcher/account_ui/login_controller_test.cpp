/*
 * Tests LoginController against a recording view, with the console fixture as the account service.
 * `settle` waits for the worker's posted result and returns it through `on_result`, as the
 * window's loop would. The tests walk the opening saved-session check, the local length and
 * Unicode checks that block requests, login and registration, and the forced password change after
 * an admin reset. They also cover how an unreachable service is reported to the window and to
 * standard error. A last test pins the error-code texts.
 */
#include "launcher/account_ui/login_controller.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "account/protected_session_file.h"
#include "tests/account/console_fixture.h"

namespace brenmarlow::account::testing {
namespace {

// Records what the window would show; the worker's result waits here for the test thread.
class RecordingLoginView : public LoginView {
  public:
    void show_status(const std::string& text) override { status = text; }
    void enable(const LoginControls& value) override { controls = value; }
    // Counts every `show_mode` call, so a test can see that the form was shown again even when the
    // mode did not change.
    void show_mode(LoginMode value) override {
        mode = value;
        ++mode_changes;
    }
    void focus_user_name() override { focus = "user"; }
    void focus_password() override { focus = "password"; }
    // Runs on the worker thread; the mutex and notify hand the result to the waiting test thread.
    void post_result(std::unique_ptr<LoginResult> result) override {
        const std::lock_guard lock(mutex_);
        result_ = std::move(result);
        posted_.notify_all();
    }
    void finish() override { finished = true; }

    // Waits up to 30 seconds and returns null on timeout; moving the result out empties the slot
    // for the next operation.
    std::unique_ptr<LoginResult> wait_result() {
        std::unique_lock lock(mutex_);
        posted_.wait_for(lock, std::chrono::seconds(30), [&] { return result_ != nullptr; });
        return std::move(result_);
    }

    std::string status;
    LoginControls controls;
    LoginMode mode = LoginMode::login;
    int mode_changes = 0;
    std::string focus;
    bool finished = false;

  private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::unique_ptr<LoginResult> result_;
};

constexpr LoginControls login_form{true, true, true, true, true};
// The password-change form keeps the first two controls disabled; the login form enables all five.
constexpr LoginControls password_form{false, false, true, true, true};

class LoginControllerTest : public ConsoleWorld {
  protected:
    LoginControllerTest()
        : session_(make_client(), folder_.path() / std::string(protected_session_file_name),
                   AccountSessionOptions{[this] { return local_now_.load(); }, test_key(folder_)}),
          controller_(session_, view_) {}

    // Runs the worker's operation to its end, as the window's event loop would.
    void settle() {
        // Unlike the account tests, this also requires the controller to be idle again after the
        // result.
        ASSERT_TRUE(controller_.busy());
        EXPECT_EQ(view_.controls, LoginControls{});
        controller_.on_result(view_.wait_result());
        EXPECT_FALSE(controller_.busy());
    }

    AccountSession session_;
    RecordingLoginView view_;
    LoginController controller_;
};

TEST_F(LoginControllerTest, WithoutASavedSessionTheFormOpensAndRegistrationSignsIn) {
    controller_.start();
    EXPECT_EQ(view_.status, "正在验证已保存的登录状态…");
    EXPECT_FALSE(controller_.may_close());
    settle();
    EXPECT_EQ(view_.status, "请登录或注册账号。默认包含 20 台设备额度。");
    EXPECT_EQ(view_.controls, login_form);
    EXPECT_EQ(view_.focus, "user");

    // Each pair is one past a bound: user names must be 4 to 32 characters and passwords 8 to 128,
    // so 3, 33, 7 and 129 are all refused without starting work.
    const std::vector<std::pair<std::u16string, std::u16string>> too_short_or_long = {
        {u"abc", u"correct horse"},
        {std::u16string(33, u'a'), u"correct horse"},
        {u"operator", u"1234567"},
        {u"operator", std::u16string(129, u'p')}};
    for (const auto& [user, password] : too_short_or_long) {
        controller_.primary(user, password, u"");
        EXPECT_FALSE(controller_.busy());
        EXPECT_EQ(view_.status, "用户名需要 4–32 位，密码需要 8–128 个字符。");
    }
    // A lone high surrogate cannot be converted, so the input is refused and no login request is
    // sent.
    controller_.primary(u"operator", std::u16string(u"pass\xD800word"), u"");
    EXPECT_EQ(view_.status, "输入包含无效字符，请重新输入。");
    EXPECT_EQ(console_.calls("/api/v1/auth/login"), 0U);

    // No account exists yet, so the login fails with the wrong-credentials text and the form is
    // enabled again.
    controller_.primary(u"operator", u"correct horse", u"");
    EXPECT_EQ(view_.status, "正在登录…");
    settle();
    EXPECT_EQ(view_.status, "用户名或密码错误。");
    EXPECT_EQ(view_.controls, login_form);

    controller_.register_account(u"operator", u"correct horse");
    settle();
    EXPECT_TRUE(view_.finished);
    EXPECT_TRUE(controller_.signed_in());
    EXPECT_TRUE(session_.is_signed_in());
}

TEST_F(LoginControllerTest, AResetPasswordMustBeChangedBeforeTheConsoleOpens) {
    {
        auto client = make_client();
        client->register_account("operator", "temporary pass");
    }
    // Rewrites the login response so `must_change_password` is true, which forces the
    // change-password mode instead of signing in.
    console_.edit_data("/api/v1/auth/login", [](strict_json::Value& data) {
        for (auto& [name, value] : data.as_object()) {
            if (name == "must_change_password") {
                value = true;
            }
        }
    });
    controller_.start();
    settle();
    controller_.primary(u"operator", u"temporary pass", u"");
    settle();
    EXPECT_EQ(controller_.mode(), LoginMode::password_change);
    EXPECT_EQ(view_.mode, LoginMode::password_change);
    EXPECT_EQ(view_.status, "管理员已重置密码，必须先设置新密码。");
    EXPECT_EQ(view_.controls, password_form);
    EXPECT_FALSE(view_.finished);

    const int changes = view_.mode_changes;
    // The two new passwords differ, so the change is refused locally and the form is shown again
    // with its edits emptied.
    controller_.primary(u"", u"new password one", u"new password two");
    EXPECT_FALSE(controller_.busy());
    EXPECT_EQ(view_.status, "新密码需要 8–128 个字符，且两次输入必须一致。");
    EXPECT_GT(view_.mode_changes, changes);  // both edits emptied

    // A successful change signs the session out and returns to login mode, so the user must sign
    // in again with the new password.
    controller_.primary(u"", u"new password", u"new password");
    EXPECT_EQ(view_.status, "正在修改密码…");
    settle();
    EXPECT_EQ(controller_.mode(), LoginMode::login);
    EXPECT_EQ(view_.status, "密码已修改，请使用新密码重新登录。");
    EXPECT_EQ(view_.controls, login_form);
    EXPECT_FALSE(session_.is_signed_in());
}

// A service that cannot be reached: the window's sentence stays, and the transport's reason is
// kept for the log.
TEST_F(LoginControllerTest, AnUnreachableServiceKeepsTheTransportsReason) {
    // Binding to port 0 on loopback lets the system pick a free port; reading it back and closing
    // the socket leaves a port that refuses connections.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size), 0);
    ::close(probe);  // nothing listens there now
    const std::string origin = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    AccountSession unreachable(
        make_client(std::make_shared<CurlHttpTransport>(
            origin, CurlHttpTransportOptions{(folder_.path() / "ca.pem").string(), {}})),
        folder_.path() / "other.session",
        AccountSessionOptions{[this] { return local_now_.load(); }, test_key(folder_)});
    // The result keeps the generic message for the window apart from the transport's reason and
    // the origin that was tried.
    const LoginResult result =
        run_login_operation(unreachable, LoginOperation::login, "someone", "password-1");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "Account API request failed.");
    EXPECT_EQ(result.cause, "Couldn't connect to server");
    EXPECT_EQ(result.origin, origin);

    // The terminal line names the service that was tried.
    RecordingLoginView view;
    LoginController controller(unreachable, view);
    std::ostringstream errors;
    // Standard error is redirected into a string to capture the log line, then restored before the
    // check so later output is not swallowed.
    std::streambuf* const saved = std::cerr.rdbuf(errors.rdbuf());
    controller.primary(u"someone", u"password-1", u"");
    controller.on_result(view.wait_result());
    std::cerr.rdbuf(saved);
    EXPECT_EQ(errors.str(),
              "[BrenmarlowControl] account service request failed: Account API request failed. "
              "origin=" + origin + " cause=Couldn't connect to server\n");
}

TEST(LoginErrorText, KnownCodesTheirTextOthersTheMessage) {
    const auto text = [](std::string code, std::string message) {
        LoginResult result;
        result.code = std::move(code);
        result.message = std::move(message);
        return login_error_text(&result);
    };
    EXPECT_EQ(text("USERNAME_EXISTS", "x"), "该用户名已被注册。");
    EXPECT_EQ(text("AUTH_BUSY", ""), "请求过于频繁，请稍后重试。");
    // Codes match case-sensitively, so a lowercase code falls back to the service's message.
    EXPECT_EQ(text("username_exists", "Service says no."), "Service says no.");
    EXPECT_EQ(text("", "Couldn't connect to server"), "Couldn't connect to server");
    // A message that is not valid UTF-8 gives the unknown-error text here, unlike the question
    // mark the account helper uses.
    EXPECT_EQ(text("", "\xff"), "未知错误");
    EXPECT_EQ(text("", ""), "无法连接账号服务，请检查网络或服务配置。");
    EXPECT_EQ(login_error_text(nullptr), "无法连接账号服务，请检查网络或服务配置。");
}

}  // namespace
}  // namespace brenmarlow::account::testing
