/*
 * Tests AccountDevicesController by driving it against a recording view instead of a real window,
 * with the console fixture serving the account API. Each user action goes to the controller, which
 * hands work to a worker and shows a busy state. `settle` stands in for the event loop: it waits
 * for the worker's posted result and feeds it back through `on_result`. Between actions the tests
 * check the view's status text, usage line, device lines, enabled controls and scripted questions.
 * They also check which API paths the console saw, plus the stand-alone text helpers for error
 * codes, device lines and pairing codes.
 */
#include "launcher/account_ui/account_devices_controller.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "account/protected_session_file.h"
#include "launcher/text_utilities.h"
#include "tests/account/console_fixture.h"

namespace brenmarlow::account::testing {
namespace {

// Records what the window would show and answers its questions from a script; the worker's
// result waits here for the test thread.
class RecordingAccountView : public AccountDevicesView {
  public:
    void show_account(const std::string& text) override { account = text; }
    void show_usage(const std::string& text) override { usage = text; }
    void show_devices(const std::vector<std::string>& value) override { lines = value; }
    void show_status(const std::string& text) override { status = text; }
    void enable(const AccountControls& value) override { controls = value; }
    void clear_pairing_code() override { ++code_clears; }
    // Each question takes the next scripted answer from the front of `answers`; with none left the
    // test fails and the answer is no.
    bool ask(AccountQuestion question, const std::string& text) override {
        asked.emplace_back(question, text);
        if (answers.empty()) {
            ADD_FAILURE() << "unexpected question: " << text;
            return false;
        }
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void warn(const std::string& text) override { warnings.push_back(text); }
    // Called from the worker thread, so the result is stored under the mutex and the waiting test
    // thread is woken.
    void post_result(std::unique_ptr<AccountOperationResult> result) override {
        const std::lock_guard lock(mutex_);
        result_ = std::move(result);
        posted_.notify_all();
    }
    void finish(AccountWindowResult value) override { finished = value; }

    // Waits at most 30 seconds for a posted result; on timeout it returns null. Moving the result
    // out leaves the slot empty, so the next wait blocks until a new operation posts.
    std::unique_ptr<AccountOperationResult> wait_result() {
        std::unique_lock lock(mutex_);
        posted_.wait_for(lock, std::chrono::seconds(30), [&] { return result_ != nullptr; });
        return std::move(result_);
    }

    std::string account;
    std::string usage;
    std::vector<std::string> lines;
    std::string status;
    AccountControls controls;
    int code_clears = 0;
    std::deque<bool> answers;
    std::vector<std::pair<AccountQuestion, std::string>> asked;
    std::vector<std::string> warnings;
    std::optional<AccountWindowResult> finished;

  private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::unique_ptr<AccountOperationResult> result_;
};

// With the list shown but no row selected, every control is enabled except remove.
constexpr AccountControls idle_controls{
    .refresh = true, .remove = false, .pairing = true, .logout = true, .close = true};
constexpr const char* password = "correct horse battery";

class AccountDevicesControllerTest : public ConsoleWorld {
  protected:
    // The session's clock reads the fixture's `local_now_`, so tests can move time by hand; the
    // controller keeps references to the session and view declared above it.
    AccountDevicesControllerTest()
        : session_(make_client(), folder_.path() / std::string(protected_session_file_name),
                   AccountSessionOptions{[this] { return local_now_.load(); }, test_key(folder_)}),
          controller_(session_, view_) {}

    // Registers `operator` with one bound device through a separate client and hands those
    // credentials to the session.
    void sign_in_with_one_device() {
        auto client = make_client();
        session_.adopt_credentials(register_with_device(*client, "operator"));
    }

    // Runs the worker's operation to its end, as the window's event loop would.
    void settle() {
        // While an operation runs, every control must be off and the window may not close; only
        // then is the worker's result delivered back.
        ASSERT_TRUE(controller_.busy());
        EXPECT_EQ(view_.controls, AccountControls{});
        EXPECT_FALSE(controller_.may_close());
        controller_.on_result(view_.wait_result());
    }

    // Usage stays empty until the first list arrives, so a failed first list never shows a stale
    // or invented count.
    void open() {
        controller_.start();
        EXPECT_EQ(view_.status, "正在刷新设备列表…");
        EXPECT_TRUE(view_.usage.empty());
        settle();
    }

    AccountSession session_;
    RecordingAccountView view_;
    AccountDevicesController controller_;
};

TEST_F(AccountDevicesControllerTest, OpeningListsTheDevicesAndTheUsageOnlyOnceTheyArrive) {
    sign_in_with_one_device();
    open();
    EXPECT_EQ(view_.account, "当前账号：operator");
    EXPECT_EQ(view_.status, "设备列表已更新。");
    EXPECT_EQ(view_.usage, "已用 1 / 20 台（默认免费 20 台）");
    EXPECT_EQ(view_.lines, std::vector<std::string>{"#1  Front desk  [online]  SHA256:test"});
    EXPECT_EQ(view_.controls, idle_controls);

    // Remove is enabled only while a row is selected; clearing the selection turns it off again.
    controller_.select(0);
    EXPECT_TRUE(view_.controls.remove);
    controller_.select(std::nullopt);
    EXPECT_FALSE(view_.controls.remove);

    // Selecting during an operation enables nothing; the refreshed list drops the selection.
    controller_.refresh();
    controller_.select(0);
    EXPECT_EQ(view_.controls, AccountControls{});
    // A close during the refresh is ignored: nothing is finished until the operation settles.
    controller_.close();
    EXPECT_FALSE(view_.finished.has_value());
    settle();
    EXPECT_EQ(view_.controls, idle_controls);

    // Once idle, close finishes the window with `closed`.
    controller_.close();
    EXPECT_EQ(view_.finished, AccountWindowResult::closed);
}

TEST_F(AccountDevicesControllerTest, AFailedFirstListLeavesTheUsageEmptyAndTheWindowOpen) {
    sign_in_with_one_device();
    console_.fail("/api/v1/devices/list",
                  {.code = "SERVICE_BUSY", .message = "Service is resting."});
    open();
    EXPECT_TRUE(view_.usage.empty());
    EXPECT_TRUE(view_.lines.empty());
    EXPECT_EQ(view_.status, "Service is resting.");
    EXPECT_EQ(view_.controls, idle_controls);
    EXPECT_FALSE(view_.finished.has_value());
}

TEST_F(AccountDevicesControllerTest, PairingIsInspectedConfirmedThenApprovedAndListed) {
    auto client = make_client();
    session_.adopt_credentials(client->register_account("operator", password));
    open();
    EXPECT_EQ(view_.usage, "已用 0 / 20 台（默认免费 20 台）");
    console_.seed_pairing("PAIR-2468", std::string(test_device), "Front desk");

    // Too short or not Unicode: refused here, never sent.
    const int clears = view_.code_clears;
    // Three characters is too short and is refused locally with the five-minute-code hint; the
    // code field is cleared each time.
    controller_.pair(u"PAI");
    EXPECT_EQ(view_.status, "请输入 Agent 显示的 5 分钟配对码。");
    // A lone low surrogate cannot become UTF-8, so the code is refused as malformed before any
    // request.
    controller_.pair(std::u16string(u"PAIR\xDC00"));
    EXPECT_EQ(view_.status, "配对码格式无效，请重新输入。");
    EXPECT_FALSE(controller_.busy());
    EXPECT_EQ(view_.code_clears, clears + 2);
    EXPECT_EQ(console_.calls("/api/v1/devices/pairing/inspect"), 0U);

    // No: nothing is bound and the code is gone.
    view_.answers = {false};
    controller_.pair(u"PAIR-2468");
    EXPECT_EQ(view_.status, "正在检查配对码…");
    EXPECT_TRUE(controller_.has_pending_pairing_code());
    settle();
    ASSERT_EQ(view_.asked.size(), 1U);
    EXPECT_EQ(view_.asked[0].first, AccountQuestion::confirm_pairing);
    EXPECT_EQ(
        view_.asked[0].second,
        "设备：Front desk\n指纹：SHA256:test\n\n请在 Agent 电脑上核对指纹。确认绑定到当前账号？");
    EXPECT_EQ(view_.status, "已取消配对。");
    EXPECT_FALSE(controller_.has_pending_pairing_code());
    EXPECT_EQ(view_.controls, idle_controls);
    EXPECT_EQ(console_.calls("/api/v1/devices/pairing/approve"), 0U);

    // Yes: the approval runs straight after and the list follows in the same operation.
    view_.answers = {true};
    // The first settle runs the inspect and asks the question; the yes answer starts the approval
    // at once, so a second operation is already running with the binding status.
    controller_.pair(u"PAIR-2468");
    settle();
    EXPECT_EQ(view_.status, "正在绑定设备…");
    settle();
    EXPECT_EQ(view_.status, "设备绑定信息已更新。");
    EXPECT_EQ(view_.usage, "已用 1 / 20 台（默认免费 20 台）");
    ASSERT_EQ(controller_.devices().size(), 1U);
    EXPECT_EQ(controller_.devices()[0].device_id, test_device);
    EXPECT_FALSE(controller_.has_pending_pairing_code());
}

TEST_F(AccountDevicesControllerTest, ApprovalFailuresShowTheirTextAndDropTheCode) {
    auto client = make_client();
    session_.adopt_credentials(client->register_account("operator", password));
    open();
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"PAIRING_CODE_EXPIRED", "配对码已过期，请在 Agent 上重新生成。"},
        {"DEVICE_LIMIT_REACHED", "账号设备数量已达上限。"},
        {"DEVICE_ALREADY_BOUND", "该设备已绑定其他账号。"},
    };
    for (const auto& [code, text] : failures) {
        SCOPED_TRACE(code);
        console_.seed_pairing("PAIR-" + code, std::string(test_device), "Front desk");
        console_.fail("/api/v1/devices/pairing/approve", {.code = code});
        view_.answers = {true};
        controller_.pair(launcher::utf8_to_wide("PAIR-" + code));
        // The first settle covers inspect and confirmation; clears are counted after it so the
        // check below proves the failed approval itself cleared the code field.
        settle();
        const int clears = view_.code_clears;
        settle();
        EXPECT_EQ(view_.status, text);
        EXPECT_GT(view_.code_clears, clears);
        EXPECT_FALSE(controller_.has_pending_pairing_code());
        EXPECT_EQ(view_.controls, idle_controls);
        EXPECT_TRUE(controller_.devices().empty());
    }
}

TEST_F(AccountDevicesControllerTest, RemovingAsksFirstThenRemovesAndRefreshes) {
    sign_in_with_one_device();
    open();
    controller_.remove_selected();  // nothing selected: nothing asked
    EXPECT_TRUE(view_.asked.empty());

    controller_.select(0);
    // The first removal is declined, so nothing is sent and the controller stays idle; the second
    // is confirmed.
    view_.answers = {false, true};
    controller_.remove_selected();
    EXPECT_FALSE(controller_.busy());
    EXPECT_EQ(console_.calls("/api/v1/devices/remove"), 0U);

    controller_.remove_selected();
    ASSERT_EQ(view_.asked.size(), 2U);
    EXPECT_EQ(view_.asked[1].first, AccountQuestion::remove_device);
    EXPECT_EQ(view_.asked[1].second,
              "移除后将立即释放一个设备槽位，该 Agent 不能再申请新租约。确定继续？");
    EXPECT_EQ(view_.status, "正在移除设备…");
    settle();
    EXPECT_EQ(view_.status, "设备绑定信息已更新。");
    EXPECT_EQ(view_.usage, "已用 0 / 20 台（默认免费 20 台）");
    EXPECT_TRUE(view_.lines.empty());
    EXPECT_EQ(view_.controls, idle_controls);
    EXPECT_EQ(console_.calls("/api/v1/devices/remove"), 1U);
}

TEST_F(AccountDevicesControllerTest, ASessionReplacedElsewhereEndsTheWindowWithTwoAfterAWarning) {
    sign_in_with_one_device();
    open();
    // A fresh login for the same account replaces this session on the console, so the next refresh
    // finds it gone.
    make_client()->login("operator", password);  // a new login replaces this session
    controller_.refresh();
    settle();
    EXPECT_FALSE(session_.is_signed_in());
    EXPECT_EQ(view_.warnings, std::vector<std::string>{"账号已在新位置登录，当前会话已退出。"});
    EXPECT_EQ(view_.finished, AccountWindowResult::session_ended);
    EXPECT_EQ(controller_.result(), AccountWindowResult::session_ended);
}

TEST_F(AccountDevicesControllerTest, LogoutNeedsConfirmationAndLeavesTheLogoutToTheCaller) {
    sign_in_with_one_device();
    open();
    // The first logout is declined and the window stays open; the confirmed one only finishes with
    // `logout_confirmed`, leaving the session signed in and no logout request sent.
    view_.answers = {false, true};
    controller_.logout();
    EXPECT_FALSE(view_.finished.has_value());
    controller_.logout();
    EXPECT_EQ(view_.asked.back().first, AccountQuestion::logout);
    EXPECT_EQ(view_.finished, AccountWindowResult::logout_confirmed);
    EXPECT_TRUE(session_.is_signed_in());
    EXPECT_EQ(console_.calls("/api/v1/auth/logout"), 0U);
}

TEST(AccountErrorText, KnownCodesTheirTextOthersTheMessage) {
    const auto text = [](std::string code, std::string message) {
        AccountOperationResult result;
        result.code = std::move(code);
        result.message = std::move(message);
        return account_error_text(&result);
    };
    EXPECT_EQ(text("PAIRING_CODE_INVALID", "x"), "配对码无效，请在 Agent 上重新生成。");
    EXPECT_EQ(text("ACCOUNT_DISABLED", ""), "账号已被禁用。");
    EXPECT_EQ(text("PAIRING_NOT_FOUND", "No such pairing."), "No such pairing.");
    // A message that is not valid UTF-8 is shown as a single question mark.
    EXPECT_EQ(text("", "\xff"), "?");
    EXPECT_EQ(text("", ""), "请求失败，请稍后重试。");
    // An empty code and message, or no result at all, both give the generic retry text.
    EXPECT_EQ(account_error_text(nullptr), "请求失败，请稍后重试。");

    AccountDevice device{
        .slot_no = 3, .device_name = "\xc3", .fingerprint = "SHA256:ab", .online = "offline"};
    // A device name that is a truncated UTF-8 sequence is shown as a question mark in the line.
    EXPECT_EQ(account_device_line(device), "#3  ?  [offline]  SHA256:ab");
    // A surrogate pair converts to its four-byte UTF-8 form, while a lone high surrogate throws
    // `invalid_argument`.
    EXPECT_EQ(pairing_code_to_utf8(u"码-\U0001F600"), "码-\U0001F600");
    EXPECT_THROW(pairing_code_to_utf8(std::u16string(u"\xD800x")), std::invalid_argument);
}

}  // namespace
}  // namespace brenmarlow::account::testing
