#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "account/http/api_response.h"
#include "protocol/crypto/crypto.h"
#include "tests/local_account/service_world.h"

namespace brenmarlow::local_account::testing {
namespace {

using LocalAccountService = ServiceWorld;

constexpr std::string_view login_path = "/api/v1/auth/login";

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

authorization::P256PublicKey ephemeral_key() {
    authorization::P256PublicKey key{};
    key[0] = 0x04;
    for (std::size_t i = 1; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    return key;
}

TEST_F(LocalAccountService, SessionsDevicesAndLeasesSurviveARestartAndNoSecretIsStoredOrLogged) {
    auto operator_console = console();
    const account::AccountCredentials credentials =
        operator_console->register_account("operator", std::string(password));
    const std::string binding = pair(*operator_console, credentials.access_token);
    const account::HostLeaseResult first = agent().host_lease(identity(), binding);

    restart();
    now_ += 200;

    // The signed-in console stays signed in; the same session refreshes and lists the device.
    const account::SessionCheckResult check =
        operator_console->check_session(credentials.access_token);
    EXPECT_EQ(check.session_id, credentials.session_id);
    const account::AccountDeviceList devices =
        operator_console->list_devices(credentials.access_token);
    ASSERT_EQ(devices.used, 1);
    EXPECT_EQ(devices.devices[0].binding_id, binding);
    EXPECT_EQ(devices.devices[0].online, "online");  // its lease still runs
    const account::AccountCredentials refreshed =
        operator_console->refresh_session(credentials.refresh_token);
    EXPECT_EQ(refreshed.session_id, credentials.session_id);
    EXPECT_EQ(refreshed.session_generation, credentials.session_generation);

    // The paired agent renews its lease under the same id, signed under the same key.
    const account::HostLeaseResult renewed = agent().host_lease(identity(), binding);
    EXPECT_EQ(renewed.lease.lease_id, first.lease.lease_id);
    EXPECT_EQ(renewed.lease.expires_at, static_cast<std::uint64_t>(start_time + 200 + 300));
    EXPECT_EQ(renewed.lease.kid, first.lease.kid);

    // The password still signs in, which ends the refreshed session.
    operator_console->login("operator", std::string(password));
    EXPECT_EQ(error_code([&] { operator_console->list_devices(refreshed.access_token); }),
              "SESSION_REPLACED");

    const std::string stored = file_bytes(database_path());
    for (const std::string& secret : {std::string(password), credentials.access_token,
                                      credentials.refresh_token, refreshed.refresh_token}) {
        EXPECT_EQ(stored.find(secret), std::string::npos);
        for (const std::string& line : transport_->log()) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
}

TEST_F(LocalAccountService, ABindingKeepsItsLeaseIdAcrossRenewalsAndANewBindingGetsItsOwn) {
    auto operator_console = console();
    const std::string token =
        operator_console->register_account("operator", std::string(password)).access_token;
    const std::string binding = pair(*operator_console, token);
    const account::HostLeaseResult first = agent().host_lease(identity(), binding);
    now_ += 150;
    const account::HostLeaseResult second = agent().host_lease(identity(), binding);
    now_ += 150;
    const account::HostLeaseResult third = agent().host_lease(identity(), binding);
    EXPECT_EQ(second.lease.lease_id, first.lease.lease_id);
    EXPECT_EQ(third.lease.lease_id, first.lease.lease_id);
    EXPECT_EQ(third.lease.issued_at, first.lease.issued_at + 300);
    EXPECT_EQ(third.lease.expires_at, first.lease.expires_at + 300);
    EXPECT_NE(third.lease.signature, second.lease.signature);

    // Paired again, the device has a new binding and its leases a new id.
    const std::string repaired = pair(*operator_console, token);
    ASSERT_NE(repaired, binding);
    const account::HostLeaseResult after_pairing = agent().host_lease(identity(), repaired);
    EXPECT_NE(after_pairing.lease.lease_id, first.lease.lease_id);

    // A database file written before lease ids were kept opens, and its binding gets an id that
    // it then keeps.
    exchange_.reset();
    rules_.reset();
    AccountDatabase::open_file(database_path()).run("ALTER TABLE devices DROP COLUMN lease_id");
    start();
    const account::HostLeaseResult migrated = agent().host_lease(identity(), repaired);
    EXPECT_EQ(agent().host_lease(identity(), repaired).lease.lease_id, migrated.lease.lease_id);
}

TEST_F(LocalAccountService, EachBadRequestGetsItsErrorCode) {
    auto operator_console = console();
    const std::string token =
        operator_console->register_account("operator", std::string(password)).access_token;
    const std::string binding = pair(*operator_console, token);
    const std::string stranger = protocol::random_uuid_v4();
    const std::string relay = folder_->relay_instance_id;

    struct Case {
        const char* name;
        std::function<void()> call;
        const char* code;
    };
    const Case cases[] = {
        {"wrong password", [&] { operator_console->login("operator", "wrong horse battery"); },
         "INVALID_CREDENTIALS"},
        {"unknown user", [&] { operator_console->login("nobody", std::string(password)); },
         "INVALID_CREDENTIALS"},
        {"name taken", [&] { operator_console->register_account("operator", "another password"); },
         "USERNAME_EXISTS"},
        {"short password", [&] { operator_console->register_account("newcomer", "short"); },
         "INVALID_PASSWORD"},
        {"unknown token", [&] { operator_console->list_devices(std::string(64, 'a')); },
         "SESSION_EXPIRED"},
        {"lease for an unknown device",
         [&] { operator_console->control_lease(token, stranger, relay, ephemeral_key(), 31); },
         "DEVICE_NOT_FOUND"},
        {"host lease for an unknown binding", [&] { agent().host_lease(identity(), stranger); },
         "DEVICE_NOT_FOUND"},
        {"removing an unknown binding", [&] { operator_console->remove_device(token, stranger); },
         "DEVICE_NOT_FOUND"},
        {"unknown pairing code", [&] { operator_console->inspect_pairing(token, "ABCD-EFGH"); },
         "PAIRING_CODE_INVALID"},
        {"status of an unknown pairing",
         [&] {
             agent().pairing_status(identity().device_id(),
                                    protocol::encode_base64url(protocol::random_bytes(32)));
         },
         "PAIRING_CODE_INVALID"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_code(c.call), c.code) << c.name;
    }

    // A control lease for the paired device is signed for the request.
    const account::ControlLeaseResponse lease =
        operator_console->control_lease(token, identity().device_id(), relay, ephemeral_key(), 31);
    EXPECT_EQ(lease.lease.binding_id, binding);

    // A removed device's agent is told it was revoked.
    operator_console->remove_device(token, binding);
    EXPECT_EQ(error_code([&] { agent().host_lease(identity(), binding); }), "DEVICE_REVOKED");
}

TEST_F(LocalAccountService, ExpiredPairingCodesAreRefusedToTheConsoleAndTheAgent) {
    auto operator_console = console();
    const std::string token =
        operator_console->register_account("operator", std::string(password)).access_token;
    const account::PairingStartResult started = agent().start_pairing(identity(), "Front desk");
    EXPECT_EQ(started.expires_at, start_time + 300);
    now_ += 299;
    EXPECT_EQ(operator_console->inspect_pairing(token, started.pairing_code).device_id,
              identity().device_id());
    now_ += 1;
    EXPECT_EQ(error_code([&] { operator_console->inspect_pairing(token, started.pairing_code); }),
              "PAIRING_CODE_EXPIRED");
    EXPECT_EQ(
        error_code([&] { agent().pairing_status(identity().device_id(), started.pending_handle); }),
        "PAIRING_CODE_EXPIRED");
    // The agent starts again and that code pairs.
    EXPECT_FALSE(pair(*operator_console, token).empty());
}

TEST_F(LocalAccountService, EnvelopesThatDoNotOpenAreRefusedAndReplaysAnsweredAsSuch) {
    console()->register_account("operator", std::string(password));
    const std::string media(account::envelope_media_type);
    const std::string inner =
        R"({"username":"operator","password":"correct horse battery","control_protocol":1,)"
        R"("control_build":"brenmarlow-control-phase1"})";
    auto seal = [&](const account::HttpEnvelopeKey& key) {
        account::EnvelopeRequestOptions options;
        options.timestamp = now_.load();
        return account::seal_account_request(key, "POST", login_path, inner, std::move(options));
    };
    auto post = [&](std::string_view body, std::string_view type = account::envelope_media_type) {
        return exchange_->answer("POST", login_path, type, body);
    };

    struct Case {
        const char* name;
        std::string body;
        std::string reason;
    };
    std::string tampered = seal(config_.current_http_envelope_key).body;
    tampered[tampered.find("\"ciphertext\":\"") + 14] ^= 0x01;
    const Case refused[] = {
        {"not an envelope", "{}", "malformed envelope"},
        {"not JSON", "\x01\x02", "malformed envelope"},
        {"another key id",
         seal({"other-kid", config_.current_http_envelope_key.public_key_pem}).body,
         "unknown envelope key id"},
        {"altered ciphertext", tampered, "envelope does not open"},
    };
    for (const Case& c : refused) {
        const HttpAnswer answer = post(c.body);
        EXPECT_EQ(answer.status, 400) << c.name;
        EXPECT_EQ(answer.content_type, "text/plain") << c.name;
        EXPECT_NE(answer.log_line.find(c.reason), std::string::npos)
            << c.name << ": " << answer.log_line;
    }
    EXPECT_EQ(post(seal(config_.current_http_envelope_key).body, "application/json").status, 415);

    // The next key is accepted as well; the same request a second time is a replay, also after
    // a restart.
    const account::SealedAccountRequest sealed = seal(config_.next_http_envelope_key);
    EXPECT_EQ(post(sealed.body).status, 200);
    restart();
    const HttpAnswer replayed = post(sealed.body);
    ASSERT_EQ(replayed.status, 409);
    const std::string opened =
        account::open_account_response(sealed.context, replayed.status, replayed.body);
    EXPECT_EQ(error_code([&] {
                  account::parse_account_api_response(replayed.status, sealed.context.request_id,
                                                      opened);
              }),
              "REQUEST_REPLAYED");
}

TEST_F(LocalAccountService, AConsoleWithAWrongClockLearnsTheServiceTimeAndSignsIn) {
    auto late_console = console(-1000);
    late_console->register_account("operator", std::string(password));
    EXPECT_EQ(late_console->clock_offset_seconds(), 1000);
    EXPECT_EQ(error_code([&] { console(-301)->login("operator", std::string(password)); }), "none");
}

}  // namespace
}  // namespace brenmarlow::local_account::testing
