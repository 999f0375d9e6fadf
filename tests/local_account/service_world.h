#pragma once
// The local account service in process: its rules over a database file in a temporary folder,
// reached by the product's own console and agent clients through a transport that hands each
// request to the service's exchange. One clock serves the service and both clients, so tests
// move time instead of waiting. The service folder (keys, CA) is made once per suite.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/account_api_client.h"
#include "account/http/release_config.h"
#include "agent_common/identity/persistent_device_identity.h"
#include "agent_service/device_api/agent_device_api_client.h"
#include "local_account/account_exchange.h"
#include "local_account/service_folder.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::local_account::testing {

inline constexpr std::int64_t start_time = 1767225600;  // 2026-01-01
inline constexpr std::string_view password = "correct horse battery";

// Hands every post to whatever exchange the world runs now, and keeps the service's log.
class ExchangeTransport final : public account::IHttpTransport {
  public:
    explicit ExchangeTransport(std::function<AccountExchange*()> exchange)
        : exchange_(std::move(exchange)) {}

    account::HttpResponse post(std::string_view path, std::string_view content_type,
                               std::string_view body) override {
        HttpAnswer answer = exchange_()->answer("POST", path, content_type, body);
        std::lock_guard lock(mutex_);
        log_.push_back(answer.log_line);
        return {answer.status, answer.content_type, answer.body};
    }
    void cancel() noexcept override {}

    std::vector<std::string> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }

  private:
    std::function<AccountExchange*()> exchange_;
    mutable std::mutex mutex_;
    std::vector<std::string> log_;
};

class ServiceWorld : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        suite_folder_ = new test_support::TemporaryDirectory;
        folder_ =
            new ServiceFolder(prepare_service_folder(suite_folder_->file("service"), "127.0.0.1"));
    }
    static void TearDownTestSuite() {
        delete folder_;
        delete suite_folder_;
    }

    ServiceWorld() {
        const std::string settings =
            release_settings_text(*folder_, "https://127.0.0.1:38590", "127.0.0.1:38580", true);
        config_ = account::validate_release_config(account::apply_release_settings(
            account::compiled_release_config(), settings, folder_->file("release.conf")));
        options_.relay_instance_id = folder_->relay_instance_id;
        options_.clock_window = 300;
        options_.password_cost = {10, 8, 1};
        start();
    }

    void start() {
        rules_ = std::make_unique<AccountRules>(
            AccountDatabase::open_file(database_path()), [this] { return now_.load(); },
            std::make_shared<KeyLeaseSigner>(folder_->signing_key(), 300, 300), options_);
        exchange_ = std::make_unique<AccountExchange>(folder_->envelope_keys, *rules_,
                                                      [this] { return now_.load(); });
    }

    // The service stops and starts again on the same files (and with `options_` as they are).
    void restart() {
        exchange_.reset();
        rules_.reset();
        start();
    }

    std::string database_path() const { return files_.file("accounts.db"); }

    std::shared_ptr<account::AccountApiClient> console(std::int64_t clock_offset = 0) {
        return std::make_shared<account::AccountApiClient>(
            config_, transport_, std::string(account::control_build_identifier),
            [this, clock_offset] { return now_.load() + clock_offset; });
    }

    account::AgentDeviceApiClient& agent() {
        if (!agent_) {
            agent_ = std::make_unique<account::AgentDeviceApiClient>(
                config_, transport_, "1.0.0", [this] { return now_.load(); });
        }
        return *agent_;
    }

    identity::PersistentDeviceIdentity& identity() {
        if (!identity_) {
            identity_.emplace(identity::PersistentDeviceIdentity::load_or_create(
                identity::agent_identity_options(files_.folder() / "agent")));
        }
        return *identity_;
    }

    // The agent asks to pair, the signed-in operator approves the code it shows; the binding id.
    std::string pair(account::AccountApiClient& console, const std::string& access_token) {
        const account::PairingStartResult started = agent().start_pairing(identity(), "Front desk");
        const account::PairingPreview preview =
            console.inspect_pairing(access_token, started.pairing_code);
        EXPECT_EQ(preview.device_id, identity().device_id());
        console.approve_pairing(access_token, preview.pairing_id, started.pairing_code);
        const account::PairingStatusResult status =
            agent().pairing_status(identity().device_id(), started.pending_handle);
        return status.approved.value().binding_id;
    }

    static test_support::TemporaryDirectory* suite_folder_;
    static ServiceFolder* folder_;
    test_support::TemporaryDirectory files_;
    std::atomic<std::int64_t> now_{start_time};
    account::ReleaseConfig config_;
    RulesOptions options_;
    std::unique_ptr<AccountRules> rules_;
    std::unique_ptr<AccountExchange> exchange_;
    std::shared_ptr<ExchangeTransport> transport_ =
        std::make_shared<ExchangeTransport>([this] { return exchange_.get(); });
    std::unique_ptr<account::AgentDeviceApiClient> agent_;
    std::optional<identity::PersistentDeviceIdentity> identity_;
};

inline test_support::TemporaryDirectory* ServiceWorld::suite_folder_ = nullptr;
inline ServiceFolder* ServiceWorld::folder_ = nullptr;

// The service's error code for what `call` does, or "none".
template <typename Call>
std::string error_code(Call call) {
    try {
        call();
    } catch (const account::ApiException& refused) {
        return refused.code();
    }
    return "none";
}

}  // namespace brenmarlow::local_account::testing
