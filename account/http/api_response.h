#pragma once
// The decrypted answer object of an account-service call: its `ok` flag checked against the HTTP
// status, a success reduced to its `data`, a failure turned into ApiException. Shared by the
// console's account client and the agent's device client. Pure functions; any thread.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "protocol/json/strict_json.h"

namespace brenmarlow::account {

// An error answer of the account service. what() is the message, or the code when the message
// is empty. Never carries a token: the service's code and message are all it holds.
class ApiException : public std::runtime_error {
  public:
    ApiException(std::int32_t http_status, std::string code, std::string message,
                 std::int64_t retry_after_sec, std::int64_t server_time);

    std::int32_t http_status() const noexcept { return http_status_; }
    const std::string& code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }
    std::int64_t retry_after_sec() const noexcept { return retry_after_sec_; }
    std::int64_t server_time() const noexcept { return server_time_; }

  private:
    std::int32_t http_status_;
    std::string code_;
    std::string message_;
    std::int64_t retry_after_sec_;
    std::int64_t server_time_;
};

struct AccountApiResponse {
    std::int32_t http_status = 0;  // 200..299
    std::string request_id;
    std::int64_t server_time = 0;  // positive
    strict_json::Value data;
};

// Bounds of the answer object (the envelope has already applied smaller container bounds).
inline constexpr strict_json::ParseLimits account_api_response_limits{16384, 8, 8192, 256, 128};

// Checks the answer object of one request; throws ApiException for a well-formed failure answer
// and std::invalid_argument for every defect.
AccountApiResponse parse_account_api_response(std::int32_t http_status, std::string_view request_id,
                                              std::string_view inner_json);

// Typed member access with the composed texts ("<name> must be a string." ...).
const std::string& json_string(const strict_json::Value& value, std::string_view name);
std::int64_t json_integer(const strict_json::Value& value, std::string_view name);
bool json_bool(const strict_json::Value& value, std::string_view name);
const strict_json::Members& json_object(const strict_json::Value& value, std::string_view name);

}  // namespace brenmarlow::account
