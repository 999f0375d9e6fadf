#pragma once
// What the console's account and devices window does, without the window: the signed-in account,
// its device usage and paired agents, pairing a new agent by the code it shows, removing a device
// and logging out. Account calls run on one worker thread at a time whose result comes back
// through the view; everything else runs on the window's thread. Texts are the window's own
// (UTF-8).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/account_session.h"

namespace brenmarlow::account {

enum class AccountOperation : std::int32_t {
    refresh_devices = 1,
    inspect_pairing = 2,
    approve_pairing = 3,  // then the list again
    remove_device = 4     // then the list again
};

struct AccountOperationResult {
    AccountOperation operation = AccountOperation::refresh_devices;
    bool ok = false;
    std::string code;
    std::string message;
    std::int64_t used = 0;
    std::int64_t limit = default_base_device_limit;
    std::vector<AccountDevice> devices;
    PairingPreview preview;
};

// What the window returns to the launcher.
enum class AccountWindowResult : int { closed = 0, logout_confirmed = 1, session_ended = 2 };

// Which controls take input; everything is disabled while an operation runs.
struct AccountControls {
    bool refresh = false;
    bool remove = false;   // also needs a selected line
    bool pairing = false;  // the pairing-code edit and the pair button
    bool logout = false;
    bool close = false;
    bool operator==(const AccountControls&) const = default;
};

enum class AccountQuestion {
    remove_device,    // warning, Yes / No
    confirm_pairing,  // question, Yes / No
    logout            // question, OK / Cancel
};

// The window as the controller sees it. post_result is the only call made from the worker
// thread; every other call comes on the window's thread.
class AccountDevicesView {
  public:
    virtual ~AccountDevicesView() = default;
    virtual void show_account(const std::string& text) = 0;
    virtual void show_usage(const std::string& text) = 0;
    // Replaces the list; no line stays selected.
    virtual void show_devices(const std::vector<std::string>& lines) = 0;
    virtual void show_status(const std::string& text) = 0;
    virtual void enable(const AccountControls& controls) = 0;
    virtual void clear_pairing_code() = 0;
    // A modal question; true for Yes (or OK).
    virtual bool ask(AccountQuestion question, const std::string& text) = 0;
    virtual void warn(const std::string& text) = 0;  // a modal warning box
    // Hands the result to the window's thread, which calls on_result with it.
    virtual void post_result(std::unique_ptr<AccountOperationResult> result) = 0;
    virtual void finish(AccountWindowResult result) = 0;  // the dialog ends
};

// The text for a failed operation; a missing result is a generic failure.
std::string account_error_text(const AccountOperationResult* result);
// One list line: "#slot  name  [online]  fingerprint".
std::string account_device_line(const AccountDevice& device);
// The operation's body, on the worker thread; never throws. Both texts are wiped before it
// returns.
AccountOperationResult run_account_operation(AccountSession& session, AccountOperation operation,
                                             std::string first, std::string second);
// Strict UTF-16 to UTF-8 for a typed pairing code; std::invalid_argument "Pairing code is not
// valid Unicode." for an unpaired surrogate.
std::string pairing_code_to_utf8(std::u16string_view code);

class AccountDevicesController {
  public:
    AccountDevicesController(AccountSession& session, AccountDevicesView& view);
    ~AccountDevicesController();  // joins a running worker, wipes a pending code
    AccountDevicesController(const AccountDevicesController&) = delete;
    AccountDevicesController& operator=(const AccountDevicesController&) = delete;

    void start();  // the account label, then the first list
    void refresh();
    // The list's selection changed (nothing for no selection).
    void select(std::optional<std::size_t> line);
    void remove_selected();
    // The pair button with the edit's text; the text is wiped either way.
    void pair(std::u16string code);
    void logout();
    void close();
    // False while an operation runs: the window stays.
    bool may_close() const { return !busy(); }
    void on_result(std::unique_ptr<AccountOperationResult> result);

    bool busy() const { return operation_.has_value(); }
    bool has_pending_pairing_code() const { return !pending_code_.empty(); }
    AccountWindowResult result() const { return result_; }
    const std::vector<AccountDevice>& devices() const { return devices_; }

  private:
    void start_operation(AccountOperation operation, std::string first, std::string second);
    void render();
    void reenable();
    void drop_pending_code();
    void end(AccountWindowResult result);

    AccountSession& session_;
    AccountDevicesView& view_;
    std::optional<AccountOperation> operation_;
    std::thread worker_;
    std::int64_t used_ = 0;
    std::int64_t limit_ = default_base_device_limit;
    std::vector<AccountDevice> devices_;
    std::optional<std::size_t> selected_;
    std::string pending_code_;
    AccountWindowResult result_ = AccountWindowResult::closed;
    bool ended_ = false;
};

}  // namespace brenmarlow::account
