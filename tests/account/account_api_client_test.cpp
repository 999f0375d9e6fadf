/*
 * Drives the account API client against the console fixture and checks both what it sends and how
 * it judges answers. Each test makes a client, often registers an account, and arms the console
 * with a failure, edit or lease mutation. It then compares the recorded requests, returned records
 * or exception messages. Several tests assert request counts to prove that refused input causes no
 * request and that refused answers cause no extra retry.
 */
#include "account/account_api_client.h"

#include <gtest/gtest.h>

#include "protocol/json/strict_json.h"
#include "tests/account/console_fixture.h"
#include "tests/support/test_support.h"

namespace brenmarlow::account::testing {
namespace {

namespace json = strict_json;
using test_support::ConsoleErrorFault;
using test_support::error_of;
using test_support::LeaseMutation;

constexpr const char* login_path = "/api/v1/auth/login";
constexpr const char* lease_path = "/api/v1/devices/control-lease";

// Member names in their stored order, so tests can check the order the client wrote them in.
std::vector<std::string> member_names(const json::Value& value) {
    std::vector<std::string> names;
    for (const auto& member : value.as_object()) {
        names.push_back(member.first);
    }
    return names;
}

// Parses a recorded request's outer envelope with explicit parse limits and returns its integer
// timestamp, which the clock-skew test compares with the learned offset.
std::int64_t request_timestamp(const test_support::ServiceRequest& request) {
    const json::Value outer = json::parse(request.outer_json, {24576, 4, 16384, 32, 16});
    return json::find_member(outer.as_object(), "timestamp")->as_integer();
}

using AccountApiClientTest = ConsoleWorld;

// The caller's members come first, and control_protocol and control_build are appended last on
// each operation; a login after registration yields the next session generation.
TEST_F(AccountApiClientTest, OperationsSendTheirMembersInOrderWithMetadataLastAndReadTheAnswers) {
    auto client = make_client();
    const AccountCredentials registered = register_with_device(*client, "operator");
    EXPECT_EQ(member_names(console_.last_request("/api/v1/devices/pairing/approve")),
              (std::vector<std::string>{"access_token", "pairing_id", "pairing_code",
                                        "control_protocol", "control_build"}));

    const AccountCredentials credentials = client->login("operator", "correct horse battery");
    EXPECT_EQ(credentials.account_id, registered.account_id);
    EXPECT_EQ(credentials.session_generation, registered.session_generation + 1);
    const json::Value login = console_.last_request(login_path);
    EXPECT_EQ(member_names(login), (std::vector<std::string>{"username", "password",
                                                             "control_protocol", "control_build"}));
    // The client reports protocol 1; the lease test below relies on this when a lease demands 2.
    EXPECT_EQ(json::find_member(login.as_object(), "control_protocol")->as_integer(), 1);
    EXPECT_EQ(json::find_member(login.as_object(), "control_build")->as_string(),
              control_build_identifier);

    const AccountDeviceList devices = client->list_devices(credentials.access_token);
    ASSERT_EQ(devices.devices.size(), 1U);
    EXPECT_EQ(devices.devices[0].device_id, test_device);
    EXPECT_EQ(client->account_summary(credentials.access_token).used, 1);
    EXPECT_EQ(client->check_session(credentials.access_token).session_id, credentials.session_id);

    // The capability mask 31 is one the client accepts; the lease echoes the caller's account and
    // session and the console's start time.
    const ControlLeaseResponse lease =
        client->control_lease(credentials.access_token, std::string(test_device),
                              std::string(test_relay), ephemeral_key(), 31);
    EXPECT_EQ(lease.lease.account_id, credentials.account_id);
    EXPECT_EQ(lease.lease.active_session_id, credentials.session_id);
    EXPECT_EQ(lease.server_time, start_time);
    EXPECT_EQ(member_names(console_.last_request(lease_path)),
              (std::vector<std::string>{"access_token", "device_id", "relay_instance_id",
                                        "control_ephemeral_public_key", "capability_mask",
                                        "control_protocol", "control_build"}));

    // After removal the list is empty, and after logout the same token is answered with
    // SESSION_EXPIRED.
    client->remove_device(credentials.access_token, devices.devices[0].binding_id);
    EXPECT_EQ(client->list_devices(credentials.access_token).used, 0);
    client->logout(credentials.access_token);
    // If the call does not throw, the lambda still returns an ApiException, so the code check
    // fails rather than aborting the test.
    const ApiException after = [&] {
        try {
            client->list_devices(credentials.access_token);
        } catch (const ApiException& e) {
            return e;
        }
        return ApiException(0, "none", "", 0, 0);
    }();
    EXPECT_EQ(after.code(), "SESSION_EXPIRED");
}

// A second login makes the first access token fail with SESSION_REPLACED and HTTP 401.
TEST_F(AccountApiClientTest, ANewLoginReplacesTheOldSession) {
    auto client = make_client();
    const AccountCredentials first = client->register_account("operator", "pw-one-two-three");
    client->login("operator", "pw-one-two-three");
    try {
        client->list_devices(first.access_token);
        FAIL() << "the replaced token was accepted";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.code(), "SESSION_REPLACED");
        EXPECT_EQ(e.http_status(), 401);
    }
}

// Naming either metadata member among the caller's members throws invalid_argument, and the
// service's request log stays empty.
TEST_F(AccountApiClientTest, CallerMetadataIsRefusedBeforeAnythingIsSent) {
    auto client = make_client();
    for (const char* name : {"control_protocol", "control_build"}) {
        EXPECT_EQ(error_of<std::invalid_argument>([&] {
                      client->call(login_path, json::Members{{"username", "a"}, {name, "x"}});
                  }),
                  "Account API client metadata cannot be overridden.");
    }
    EXPECT_EQ(service_.requests().size(), 0U);
}

// The bound is inclusive: an offset of exactly 86400 seconds is learned and used, while 86401 is
// thrown out without a retry.
TEST_F(AccountApiClientTest, ClockSkewTeachesTheOffsetWithinOneDayAndRetriesOnce) {
    auto client = make_client();
    client->register_account("operator", "pw-one-two-three");

    // Exactly one day ahead: learned, repeated under a new request id, kept for later calls.
    console_.fail(login_path, {"CLOCK_SKEW", "", 401, std::nullopt, start_time + 86400, false});
    const std::size_t before = service_.requests().size();
    client->login("operator", "pw-one-two-three");
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), before + 2);
    // The retry is a new request, not a replay: its request id differs and its timestamp carries
    // the learned offset.
    EXPECT_NE(requests[before].request_id, requests[before + 1].request_id);
    EXPECT_EQ(request_timestamp(requests[before + 1]), start_time + 86400);
    EXPECT_EQ(client->clock_offset_seconds(), 86400);
    client->login("operator", "pw-one-two-three");
    EXPECT_EQ(request_timestamp(service_.requests().back()), start_time + 86400);

    // One second more: refused, nothing kept, no retry.
    auto fresh = make_client();
    console_.fail(login_path, {"CLOCK_SKEW", "", 401, std::nullopt, start_time + 86401, false});
    const std::size_t count = service_.requests().size();
    EXPECT_EQ(error_of<std::runtime_error>([&] { fresh->login("operator", "pw-one-two-three"); }),
              "Account API clock offset is outside the accepted bound.");
    // A refused offset leaves the client's offset at zero, and only the one refused request was
    // sent.
    EXPECT_EQ(fresh->clock_offset_seconds(), 0);
    EXPECT_EQ(service_.requests().size(), count + 1);

    // A second skew answer reaches the caller; no third attempt.
    console_.fail(login_path, {"CLOCK_SKEW", "skewed", 401, std::nullopt, start_time + 120, true});
    EXPECT_EQ(error_of<ApiException>([&] { fresh->login("operator", "pw-one-two-three"); }),
              "skewed");
    EXPECT_EQ(service_.requests().size(), count + 3);
}

// An error answer's status, code, message, retry delay and server time all reach the ApiException.
TEST_F(AccountApiClientTest, ErrorAnswersCarryCodeMessageRetryAndServerTime) {
    auto client = make_client();
    console_.fail(login_path, {"RATE_LIMITED", "Slow down.", 429, 30, start_time + 5, false});
    try {
        client->login("operator", "pw");
        FAIL() << "no error";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.http_status(), 429);
        EXPECT_EQ(e.code(), "RATE_LIMITED");
        EXPECT_STREQ(e.what(), "Slow down.");
        EXPECT_EQ(e.retry_after_sec(), 30);
        EXPECT_EQ(e.server_time(), start_time + 5);
    }
    // With an empty message, the exception text is the error code.
    console_.fail(login_path, {"INVALID_CREDENTIALS", "", 401, std::nullopt, std::nullopt});
    EXPECT_EQ(error_of<ApiException>([&] { client->login("operator", "pw"); }),
              "INVALID_CREDENTIALS");
}

// The service answers with a content type carrying a parameter, and the client rejects the answer
// as an unexpected content type.
TEST_F(AccountApiClientTest, AContentTypeWithAParameterIsRefused) {
    auto client = make_client();
    service_.add_fault(login_path, {test_support::ServiceFault::Kind::type_with_parameter});
    EXPECT_EQ(error_of<std::runtime_error>([&] { client->login("operator", "pw"); }),
              "Account API returned an unexpected content type.");
}

// A logout confirmation whose first data member is false is reported as inconsistent; removing
// change-password's last data member is reported under the unexpected-members message.
TEST_F(AccountApiClientTest, ConfirmationAnswersMustSayTrue) {
    auto client = make_client();
    const AccountCredentials c = client->register_account("operator", "pw-one-two-three");
    console_.edit_data("/api/v1/auth/logout",
                       [](json::Value& data) { data.as_object()[0].second = false; });
    EXPECT_EQ(error_of<std::invalid_argument>([&] { client->logout(c.access_token); }),
              "Logout response is inconsistent.");
    const AccountCredentials again = client->login("operator", "pw-one-two-three");
    console_.edit_data("/api/v1/auth/change-password",
                       [](json::Value& data) { data.as_object().pop_back(); });
    EXPECT_EQ(error_of<std::invalid_argument>(
                  [&] { client->change_password(again.access_token, "new-password-123"); }),
              "change password response has unexpected members.");
}

// Every malformed argument throws invalid_argument before a request is made, as the unchanged
// lease call count shows; a mask of 3 then passes and is echoed in the lease.
TEST_F(AccountApiClientTest, ControlLeaseArgumentsAreCheckedBeforeSending) {
    auto client = make_client();
    const AccountCredentials c = register_with_device(*client, "operator");
    const std::size_t sent = console_.calls(lease_path);
    const std::string device(test_device);
    const std::string relay(test_relay);
    auto other_key = ephemeral_key();
    // Changing only the key's first byte makes a key the client rejects.
    other_key[0] = 0x02;
    struct Case {
        std::string token, device, relay;
        authorization::P256PublicKey key;
        std::uint64_t mask;
        const char* error;
    };
    // Each case breaks one argument: a 31-character token, an upper-case device UUID, a relay id
    // that is no UUID, a well-formed relay UUID other than the pinned one, the altered key, and
    // masks 0, 2 and 33, while 31 and 3 pass elsewhere.
    const Case cases[] = {
        {std::string(31, 'a'), device, relay, ephemeral_key(), 1,
         "access_token has an invalid length."},
        {c.access_token, "0F8E2D4C-6B1A-4E9F-8C7D-1A2B3C4D5E6F", relay, ephemeral_key(), 1,
         "Control lease device_id is not a canonical UUIDv4."},
        {c.access_token, device, "relay", ephemeral_key(), 1,
         "Control lease relay_instance_id is not a canonical UUIDv4."},
        {c.access_token, device, "1d0c1f4e-8a2b-4c3d-9e7f-0a1b2c3d4e5f", ephemeral_key(), 1,
         "Control lease Relay does not match the pinned Release configuration."},
        {c.access_token, device, relay, other_key, 1,
         "Control lease ephemeral public key is invalid."},
        {c.access_token, device, relay, ephemeral_key(), 0,
         "Control lease capability mask is invalid."},
        {c.access_token, device, relay, ephemeral_key(), 2,
         "Control lease capability mask is invalid."},
        {c.access_token, device, relay, ephemeral_key(), 33,
         "Control lease capability mask is invalid."},
    };
    for (const Case& t : cases) {
        EXPECT_EQ(error_of<std::invalid_argument>(
                      [&] { client->control_lease(t.token, t.device, t.relay, t.key, t.mask); }),
                  t.error);
    }
    EXPECT_EQ(console_.calls(lease_path), sent);
    EXPECT_EQ(client->control_lease(c.access_token, device, relay, ephemeral_key(), 3)
                  .lease.capability_mask,
              3U);
}

// Lease answers are accepted exactly up to the bounds shown: a lifetime of 900 seconds and an
// issue time 60 seconds off both pass, one more second fails, and an expiry equal to server time
// fails.
TEST_F(AccountApiClientTest, ControlLeaseLifetimeTimesKeysAndSignatureAreVerified) {
    auto client = make_client();
    const AccountCredentials c = register_with_device(*client, "operator");
    auto lease = [&] {
        return client->control_lease(c.access_token, std::string(test_device),
                                     std::string(test_relay), ephemeral_key(), 31);
    };
    // Builds a LeaseMutation from its default values with one edit applied, so each case changes
    // only what it names.
    auto with = [](auto edit) {
        LeaseMutation m;
        edit(m);
        return m;
    };
    constexpr const char* mismatch = "Control lease does not match the active Control request.";
    struct Case {
        const char* name;
        LeaseMutation mutation;
        const char* error;  // nullptr: accepted
    };
    // A minimum control protocol of 2 exceeds the protocol 1 the client sends, while an agent
    // minimum of 7 is accepted. An unknown key id is reported even when the signature is also bad,
    // so the key id is checked first. The next key's id on a lease signed with the current key
    // fails as a signature.
    const Case cases[] = {
        {"lifetime 900", with([](LeaseMutation& m) { m.lifetime_seconds = 900; }), nullptr},
        {"lifetime 901", with([](LeaseMutation& m) { m.lifetime_seconds = 901; }), mismatch},
        {"issued +60", with([](LeaseMutation& m) { m.issue_skew_seconds = 60; }), nullptr},
        {"issued +61", with([](LeaseMutation& m) { m.issue_skew_seconds = 61; }), mismatch},
        {"expires at server time", with([](LeaseMutation& m) {
             m.issue_skew_seconds = -10;
             m.expires_at = start_time;
         }),
         mismatch},
        {"min control 2", with([](LeaseMutation& m) { m.min_control_protocol = 2; }), mismatch},
        {"min agent 7", with([](LeaseMutation& m) { m.min_agent_protocol = 7; }), nullptr},
        {"next key", with([](LeaseMutation& m) { m.next_key = true; }), nullptr},
        {"unknown kid, bad signature too", with([](LeaseMutation& m) {
             m.kid = "retired-key";
             m.bad_signature = true;
         }),
         "Control lease used an unknown authorization key id."},
        {"high S", with([](LeaseMutation& m) { m.high_s = true; }),
         "Control lease signature is invalid."},
        {"flipped bit", with([](LeaseMutation& m) { m.bad_signature = true; }),
         "Control lease signature is invalid."},
        {"next kid, current key", with([](LeaseMutation& m) {
             m.kid = test_support::service_keys().next_authorization.key_id;
         }),
         "Control lease signature is invalid."},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        // Each case's mutation is given to the console before the lease call that should reflect
        // it.
        console_.mutate_leases(t.mutation);
        if (t.error == nullptr) {
            EXPECT_NO_THROW(lease());
        } else {
            EXPECT_EQ(error_of<std::invalid_argument>(lease), t.error);
        }
    }
}

}  // namespace
}  // namespace brenmarlow::account::testing
