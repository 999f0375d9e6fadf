/*
 * Implements the shared sealed-call path and its helpers. exchange_sealed_request turns the member
 * list into JSON text, seals it, posts it through the transport, checks the answer's media type,
 * then opens and parses it, wiping each JSON text once it is used. clock_skew_offset turns a
 * "CLOCK_SKEW" ApiException into an offset to add to the local clock. wipe_json_value and
 * wipe_json_members call each other to reach strings at any depth.
 */
#include "account/http/api_call.h"

#include <chrono>
#include <stdexcept>
#include <utility>

namespace brenmarlow::account {

namespace json = strict_json;

std::int64_t system_unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void wipe_json_value(json::Value& value) noexcept {
    if (value.is_string()) {
        protocol::secure_wipe(value.as_string());
    } else if (value.is_array()) {
        for (json::Value& item : value.as_array()) {
            wipe_json_value(item);
        }
    } else if (value.is_object()) {
        wipe_json_members(value.as_object());
    }
}

void wipe_json_members(json::Members& members) noexcept {
    for (auto& member : members) {
        wipe_json_value(member.second);
    }
}

AccountApiResponse exchange_sealed_request(IHttpTransport& transport, const HttpEnvelopeKey& key,
                                           std::string_view path, const json::Members& members,
                                           std::string request_id, std::int64_t timestamp,
                                           std::string_view unexpected_type_text) {
    EnvelopeRequestOptions options;
    options.request_id = std::move(request_id);
    options.timestamp = timestamp;
    std::string inner;
    SealedAccountRequest sealed;
    // If serialising or sealing throws, the partly built JSON text is wiped before the exception
    // goes on.
    try {
        inner = json::serialize(json::Value(members));
        sealed = seal_account_request(key, "POST", path, inner, std::move(options));
    } catch (...) {
        protocol::secure_wipe(inner);
        throw;
    }
    // Only the sealed body is posted, so the JSON text can be wiped before the network call.
    protocol::secure_wipe(inner);
    const HttpResponse answer = transport.post(path, envelope_media_type, sealed.body);
    if (answer.content_type != envelope_media_type) {
        throw std::runtime_error(std::string(unexpected_type_text));
    }
    // If opening throws, `plaintext` was never assigned, so there is nothing to wipe on that path.
    std::string plaintext = open_account_response(sealed.context, answer.status, answer.body);
    try {
        AccountApiResponse response =
            parse_account_api_response(answer.status, sealed.context.request_id, plaintext);
        protocol::secure_wipe(plaintext);
        return response;
    } catch (...) {
        protocol::secure_wipe(plaintext);
        throw;
    }
}

std::optional<std::int64_t> clock_skew_offset(const ApiException& error, std::int64_t now,
                                              std::string_view out_of_bound_text) {
    // A different code or a server time of zero or less means the error is not a clock problem,
    // and the caller keeps its clock.
    if (error.code() != clock_skew_code || error.server_time() < 1) {
        return std::nullopt;
    }
    // server_time is positive and the local clock is far from the int64 ends, so the
    // difference is computed only when it cannot overflow.
    if (now < 0 || error.server_time() - now < -max_clock_offset_seconds ||
        error.server_time() - now > max_clock_offset_seconds) {
        throw std::runtime_error(std::string(out_of_bound_text));
    }
    // Example: now 1700000000 and server_time 1700003600 give an offset of 3600; a gap of 90000
    // either way throws instead.
    return error.server_time() - now;
}

}  // namespace brenmarlow::account
