/*
 * Feeds hand-built JSON values to the account record readers and to the response parser, one
 * defect per case, and checks for acceptance or the exact invalid_argument message. Baselines come
 * from small builders. For each case, run makes a fresh baseline, applies the edit and reads it,
 * so cases never see each other's edits. The last test assembles raw response texts and checks
 * them against the HTTP status.
 */
#include "account/account_api_records.h"

#include <gtest/gtest.h>

#include <functional>

#include "account/http/api_response.h"
#include "tests/support/test_support.h"

namespace brenmarlow::account {
namespace {

namespace json = strict_json;
using test_support::error_of;

// A canonical lower-case UUIDv4 used as the expected request id; an answer carrying another id is
// refused below.
constexpr std::string_view request_id = "6f1c2b3a-4d5e-4f60-8a7b-9c8d7e6f5a4b";
constexpr std::string_view uuid_a = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view uuid_b = "66666666-7777-4888-9999-aaaaaaaaaaaa";

// Replaces a member in place so member order is kept, or appends it when absent; appending is how
// the extra-member case adds an unknown name.
void set(json::Value& object, std::string_view name, json::Value value) {
    for (auto& member : object.as_object()) {
        if (member.first == name) {
            member.second = std::move(value);
            return;
        }
    }
    object.as_object().emplace_back(std::string(name), std::move(value));
}

// A baseline the reader accepts: device_limit equals base plus extra (20 + 0), and the tokens have
// lengths 32 and 512, where the cases below show 31 and 513 rejected.
json::Value credentials() {
    return json::Members{{"account_id", uuid_a},
                         {"username", "operator"},
                         {"status", "active"},
                         {"must_change_password", false},
                         {"base_device_limit", 20},
                         {"extra_device_limit", 0},
                         {"device_limit", 20},
                         {"session_id", uuid_b},
                         {"session_generation", 1},
                         {"access_expires_at", 100},
                         {"refresh_expires_at", 200},
                         {"access_token", std::string(32, 'a')},
                         {"refresh_token", std::string(512, 'r')}};
}

// A baseline device summary accepted as is; the cases change one member.
json::Value device() {
    return json::Members{{"slot_no", 1},        {"binding_id", uuid_a}, {"device_id", uuid_b},
                         {"device_name", "PC"}, {"fingerprint", "fp"},  {"online", "online"},
                         {"paired_at", 5}};
}

// One named edit and its expected result; a null error means the edited value must be read without
// throwing.
struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
    const char* error;  // nullptr: accepted
};

// Each case gets a newly made value, so edits never accumulate; a failing case must throw
// invalid_argument with exactly the given message.
template <typename Reader>
void run(const std::function<json::Value()>& make, Reader read, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json::Value value = make();
        c.edit(value);
        if (c.error == nullptr) {
            EXPECT_NO_THROW(read(value));
        } else {
            EXPECT_EQ(error_of<std::invalid_argument>([&] { read(value); }), c.error);
        }
    }
}

TEST(AccountRecords, CredentialsAreCheckedMemberByMemberAndAsAWhole) {
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // Each case breaks one rule. A device_limit of 21 no longer equals 20 + 0. For overflow, max +
    // 2 would wrap to min + 1 in two's-complement arithmetic, so setting device_limit to min + 1
    // checks that the reader still calls the limits inconsistent. A 33-character username, a
    // status of disabled, an upper-case UUID digit and a text flag are each refused.
    run(credentials, read_account_credentials,
        {{"as sent", [](json::Value&) {}, nullptr},
         {"limit 21", [](json::Value& v) { set(v, "device_limit", 21); },
          "Session device limits are inconsistent."},
         {"limits overflow",
          [&](json::Value& v) {
              set(v, "base_device_limit", max);
              set(v, "extra_device_limit", 2);
              set(v, "device_limit", std::numeric_limits<std::int64_t>::min() + 1);
          },
          "Session device limits are inconsistent."},
         {"status", [](json::Value& v) { set(v, "status", "disabled"); },
          "Session account metadata is invalid."},
         {"username 33", [](json::Value& v) { set(v, "username", std::string(33, 'u')); },
          "Session account metadata is invalid."},
         {"access token 31", [](json::Value& v) { set(v, "access_token", std::string(31, 'a')); },
          "access_token has an invalid length."},
         {"refresh token 513",
          [](json::Value& v) { set(v, "refresh_token", std::string(513, 'r')); },
          "refresh_token has an invalid length."},
         {"upper-case id",
          [](json::Value& v) { set(v, "account_id", "11111111-2222-4333-8444-55555555555A"); },
          "account_id is not a canonical UUIDv4."},
         {"generation 0", [](json::Value& v) { set(v, "session_generation", 0); },
          "session_generation must be positive."},
         {"negative extra", [](json::Value& v) { set(v, "extra_device_limit", -1); },
          "extra_device_limit must be nonnegative."},
         {"flag as text", [](json::Value& v) { set(v, "must_change_password", "no"); },
          "must_change_password must be a Boolean."},
         {"extra member", [](json::Value& v) { set(v, "role", "admin"); },
          "session credentials has unexpected members."},
         {"not an object", [](json::Value& v) { v = json::Array{}; },
          "session credentials must be an object."}});
}

TEST(AccountRecords, SummaryDevicesAndPairingPreviews) {
    // The summary baseline uses all 20 slots with device_limit 20 = 20 + 0; used 21 exceeds the
    // limit and an extra of 1 breaks the sum, and both are reported as inconsistent.
    const auto summary = [] {
        return json::Value(json::Members{{"account_id", uuid_a},
                                         {"username", "operator"},
                                         {"status", "active"},
                                         {"used", 20},
                                         {"base_device_limit", 20},
                                         {"extra_device_limit", 0},
                                         {"device_limit", 20}});
    };
    run(summary, read_account_summary,
        {{"full", [](json::Value&) {}, nullptr},
         {"used 21", [](json::Value& v) { set(v, "used", 21); },
          "Account summary is inconsistent."},
         {"sum off", [](json::Value& v) { set(v, "extra_device_limit", 1); },
          "Account summary is inconsistent."}});

    // Device names of 128 characters pass and 129 fail; the online state is case-sensitive, and
    // slot numbers start at 1.
    run(device, read_account_device,
        {{"name 128", [](json::Value& v) { set(v, "device_name", std::string(128, 'n')); },
          nullptr},
         {"name 129", [](json::Value& v) { set(v, "device_name", std::string(129, 'n')); },
          "Device summary is invalid."},
         {"capitalised state", [](json::Value& v) { set(v, "online", "Online"); },
          "Device summary is invalid."},
         {"slot 0", [](json::Value& v) { set(v, "slot_no", 0); }, "slot_no must be positive."}});

    // Two devices for used 2 under limit 20; the third-device case reaches devices by index 2
    // because it is the third member.
    const auto list = [] {
        return json::Value(json::Members{
            {"used", 2}, {"limit", 20}, {"devices", json::Array{device(), device()}}});
    };
    // An empty list with used and limit both 0 is accepted, while a limit below used is refused.
    run(list, read_account_device_list,
        {{"two", [](json::Value&) {}, nullptr},
         {"three for two",
          [](json::Value& v) { v.as_object()[2].second.as_array().push_back(device()); },
          "Device list count does not match used slots."},
         {"empty with limit 0",
          [](json::Value& v) {
              set(v, "used", 0);
              set(v, "limit", 0);
              set(v, "devices", json::Array{});
          },
          nullptr},
         {"limit below used", [](json::Value& v) { set(v, "limit", 1); },
          "Device list usage is inconsistent."},
         {"devices not an array", [](json::Value& v) { set(v, "devices", 2); },
          "devices must be an array."}});

    // An empty device name and fingerprint are accepted; only the expiry must be positive.
    const auto preview = [] {
        return json::Value(json::Members{{"pairing_id", uuid_a},
                                         {"device_id", uuid_b},
                                         {"device_name", ""},
                                         {"fingerprint", ""},
                                         {"expires_at", 1}});
    };
    run(preview, read_pairing_preview,
        {{"empty texts allowed", [](json::Value&) {}, nullptr},
         {"expiry 0", [](json::Value& v) { set(v, "expires_at", 0); },
          "expires_at must be positive."}});
}

TEST(AccountApiResponse, SuccessAndFailureShapesAgainstTheStatus) {
    const std::string id(request_id);
    // Splits the tail at its first '|': the part before becomes the ok value and the rest follows
    // server_time 7, so the tail true|"data":[1] gives ok true, the request id, server_time 7 and
    // data [1], in that order.
    auto answer = [&](std::string_view tail) {
        return "{\"ok\":" + std::string(tail.substr(0, tail.find('|'))) + ",\"request_id\":\"" +
               id + "\",\"server_time\":7," + std::string(tail.substr(tail.find('|') + 1)) + "}";
    };
    // A 201 status counts as success, and server_time and data are taken from the answer.
    const AccountApiResponse created =
        parse_account_api_response(201, id, answer("true|\"data\":[1]"));
    EXPECT_EQ(created.server_time, 7);
    EXPECT_EQ(created.data, json::Value(json::Array{1}));

    struct Row {
        int status;
        std::string text;
        const char* error;
    };
    // Each row breaks one rule: ok must agree with the status, and the error code must be
    // non-empty, with 65 characters refused. Also, retry_after_sec must be non-negative,
    // server_time must be present and positive, the inner request id must equal the expected one,
    // ok must be a Boolean, and status 600 is refused as a context.
    const Row rows[] = {
        {400, answer("true|\"data\":1"),
         "Successful account API response used a failing HTTP status."},
        {200, answer("false|\"error\":{\"code\":\"X\",\"message\":\"m\"}"),
         "Failed account API response used a successful HTTP status."},
        {400,
         answer("false|\"error\":{\"code\":\"" + std::string(65, 'C') + "\",\"message\":\"\"}"),
         "Account API returned an invalid error object."},
        {400, answer("false|\"error\":{\"code\":\"\",\"message\":\"\"}"),
         "Account API returned an invalid error object."},
        {400, answer("false|\"error\":{\"code\":\"X\",\"message\":\"\",\"retry_after_sec\":-1}"),
         "retry_after_sec must be nonnegative."},
        {400, answer("false|\"error\":{\"code\":\"X\",\"message\":\"\",\"extra\":1}"),
         "API error has unexpected members."},
        {200, "{\"ok\":true,\"request_id\":\"" + id + "\",\"server_time\":0,\"data\":1}",
         "server_time must be positive."},
        {200, "{\"ok\":true,\"request_id\":\"" + id + "\",\"data\":1}",
         "account API response is missing member server_time."},
        {200,
         "{\"ok\":true,\"request_id\":\"" + std::string(uuid_a) +
             "\",\"server_time\":1,\"data\":1}",
         "Account API inner response request id does not match."},
        {200, answer("1|\"data\":1"), "ok must be a Boolean."},
        {600, answer("true|\"data\":1"), "Account API response context is invalid."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(error_of<std::invalid_argument>(
                      [&] { parse_account_api_response(row.status, id, row.text); }),
                  row.error);
    }
    // A well-formed failure with a failing status is thrown as ApiException, with the code as its
    // text when the message is empty and a retry delay of 0 when none is given.
    try {
        parse_account_api_response(503, id,
                                   answer("false|\"error\":{\"code\":\"DOWN\",\"message\":\"\"}"));
        FAIL() << "no exception";
    } catch (const ApiException& e) {
        EXPECT_STREQ(e.what(), "DOWN");
        EXPECT_EQ(e.retry_after_sec(), 0);
        EXPECT_EQ(e.http_status(), 503);
    }
}

}  // namespace
}  // namespace brenmarlow::account
