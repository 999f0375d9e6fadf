/*
 * Checks the decrypted answer of one account-service call. It first checks the HTTP status and
 * request id it was given, then parses the JSON under fixed bounds. Next it reads `ok`, the echoed
 * request id and a positive server time. It then takes one of two exact member sets: success
 * returns `data`, and a well-formed failure is thrown as ApiException. The typed accessors give
 * the shared "<name> must be ..." texts; every defect throws std::invalid_argument.
 */
#include "account/http/api_response.h"

#include <utility>

namespace brenmarlow::account {

namespace json = strict_json;

namespace {

// Example: ("server_time", " must be positive.") throws "server_time must be positive."
[[noreturn]] void fail(std::string_view name, std::string_view suffix) {
    throw std::invalid_argument(std::string(name) + std::string(suffix));
}

}  // namespace

// The base class is built before the members, so the what() text is copied from `code` or
// `message` before they are moved into the fields.
ApiException::ApiException(std::int32_t http_status, std::string code, std::string message,
                           std::int64_t retry_after_sec, std::int64_t server_time)
    : std::runtime_error(message.empty() ? code : message),
      http_status_(http_status),
      code_(std::move(code)),
      message_(std::move(message)),
      retry_after_sec_(retry_after_sec),
      server_time_(server_time) {}

// The returned reference points into `value` and stays valid only while that value lives.
const std::string& json_string(const json::Value& value, std::string_view name) {
    if (!value.is_string()) {
        fail(name, " must be a string.");
    }
    return value.as_string();
}

std::int64_t json_integer(const json::Value& value, std::string_view name) {
    if (!value.is_integer()) {
        fail(name, " must be an integer.");
    }
    return value.as_integer();
}

bool json_bool(const json::Value& value, std::string_view name) {
    if (!value.is_bool()) {
        fail(name, " must be a Boolean.");
    }
    return value.as_bool();
}

const json::Members& json_object(const json::Value& value, std::string_view name) {
    if (!value.is_object()) {
        fail(name, " must be an object.");
    }
    return value.as_object();
}

AccountApiResponse parse_account_api_response(std::int32_t http_status, std::string_view request_id,
                                              std::string_view inner_json) {
    // The context is checked before any parsing, so a bad status or id fails the same way whatever
    // the body holds.
    if (http_status < 100 || http_status > 599 || !json::is_canonical_uuid_v4(request_id)) {
        throw std::invalid_argument("Account API response context is invalid.");
    }
    constexpr std::string_view context = "account API response";
    json::Value root = json::parse(inner_json, account_api_response_limits);
    const json::Members& members = json_object(root, context);
    const bool ok = json_bool(json::require_member(members, "ok", context), "ok");
    const std::string& answered_id =
        json_string(json::require_member(members, "request_id", context), "request_id");
    // The echoed id must equal the one this request was sealed with, byte for byte; an answer to
    // another request is refused.
    if (answered_id != request_id) {
        throw std::invalid_argument("Account API inner response request id does not match.");
    }
    const std::int64_t server_time =
        json_integer(json::require_member(members, "server_time", context), "server_time");
    if (server_time < 1) {
        fail("server_time", " must be positive.");
    }
    const bool success_status = http_status >= 200 && http_status <= 299;
    if (ok) {
        // A missing or extra key throws; `data` itself may be any JSON type.
        json::require_exact_members(members, {"ok", "request_id", "server_time", "data"}, context);
        if (!success_status) {
            throw std::invalid_argument(
                "Successful account API response used a failing HTTP status.");
        }
        return {http_status, std::string(request_id), server_time,
                *json::find_member(members, "data")};
    }
    json::require_exact_members(members, {"ok", "request_id", "server_time", "error"}, context);
    const json::Members& error = json_object(*json::find_member(members, "error"), "API error");
    // `retry_after_sec` is optional, so the allowed member set depends on whether it is present.
    const json::Value* retry = json::find_member(error, "retry_after_sec");
    if (retry != nullptr) {
        json::require_exact_members(error, {"code", "message", "retry_after_sec"}, "API error");
    } else {
        json::require_exact_members(error, {"code", "message"}, "API error");
    }
    const std::string& code = json_string(*json::find_member(error, "code"), "code");
    const std::string& message = json_string(*json::find_member(error, "message"), "message");
    // When `retry_after_sec` is absent the exception reports 0.
    const std::int64_t retry_after = retry != nullptr ? json_integer(*retry, "retry_after_sec") : 0;
    // The code must be 1 to 64 bytes and the message at most 512 bytes. An empty message is
    // accepted, and what() then shows the code.
    if (code.empty() || code.size() > 64 || message.size() > 512) {
        throw std::invalid_argument("Account API returned an invalid error object.");
    }
    if (retry_after < 0) {
        fail("retry_after_sec", " must be nonnegative.");
    }
    // Defects in the error object are reported before a status contradiction. For example, a 200
    // answer whose code is empty throws the invalid-error-object text.
    if (success_status) {
        throw std::invalid_argument("Failed account API response used a successful HTTP status.");
    }
    // A well-formed failure never returns: with status 409 and no retry member, the caller gets
    // retry_after_sec() == 0 and the parsed server time.
    throw ApiException(http_status, code, message, retry_after, server_time);
}

}  // namespace brenmarlow::account
