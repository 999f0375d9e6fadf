#pragma once
// The call path that the console's account client and the agent's device client share: one
// member list sealed into an envelope, posted, its answer's media type checked, opened and read;
// the rule for adopting the service's clock after a "CLOCK_SKEW" answer; and the wiping of
// secret-bearing JSON. Each client keeps its own lock, retry and metadata. Stateless; any thread
// (the transport says which of its calls may overlap).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account/http/api_response.h"
#include "account/http/envelope.h"
#include "account/http/http_transport.h"
#include "protocol/json/strict_json.h"

namespace brenmarlow::account {

inline constexpr std::int64_t max_clock_offset_seconds = 86400;
inline constexpr std::string_view clock_skew_code = "CLOCK_SKEW";

// Unix seconds of the local clock.
using UnixClock = std::function<std::int64_t()>;
std::int64_t system_unix_seconds();

// Serialises `members` (not wiped here: the caller owns them), seals them under `key` with
// `request_id` (empty: generated) and `timestamp`, posts them, and returns the checked answer.
// A content type other than the envelope's media type, byte for byte, throws std::runtime_error
// `unexpected_type_text`; the JSON texts are wiped on every path.
AccountApiResponse exchange_sealed_request(IHttpTransport& transport, const HttpEnvelopeKey& key,
                                           std::string_view path,
                                           const strict_json::Members& members,
                                           std::string request_id, std::int64_t timestamp,
                                           std::string_view unexpected_type_text);

// The clock offset to adopt after `error`: nothing unless its code is exactly "CLOCK_SKEW" and
// its server time positive; std::runtime_error `out_of_bound_text` when the offset from `now`
// lies outside one day either way.
std::optional<std::int64_t> clock_skew_offset(const ApiException& error, std::int64_t now,
                                              std::string_view out_of_bound_text);

// Zero-fills every string inside the value (through arrays and objects) or the members.
void wipe_json_value(strict_json::Value& value) noexcept;
void wipe_json_members(strict_json::Members& members) noexcept;

}  // namespace brenmarlow::account
