// The strict JSON reader under the lease messages' limits and under wide ones. A parsed value
// must serialize to text that parses back to the same value, within the same limits.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "protocol/json/strict_json.h"

namespace {

using namespace brenmarlow;

constexpr strict_json::ParseLimits lease_limits{16384, 5, 1024, 0, 24};
constexpr strict_json::ParseLimits wide_limits{1 << 20, 48, 1 << 16, 4096, 4096};

void fuzz_parse(std::string_view text, const strict_json::ParseLimits& limits) {
    strict_json::Value value;
    try {
        value = strict_json::parse(text, limits);
    } catch (const std::invalid_argument&) {
        return;
    }
    const std::string serialized = strict_json::serialize(value);
    fuzz::check(serialized.size() <= text.size(), "compact text is no longer than the input");
    strict_json::Value again;
    try {
        again = strict_json::parse(serialized, limits);
    } catch (const std::invalid_argument&) {
        fuzz::fail("serialized value is refused by the reader");
    }
    fuzz::check(again == value, "JSON round trip");
    fuzz::check(strict_json::serialize(again) == serialized, "serialization is stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::input_text(data, size);
    fuzz_parse(text, lease_limits);
    fuzz_parse(text, wide_limits);
    if (strict_json::is_canonical_uuid_v4(text)) {
        fuzz::check(strict_json::is_strict_utf8(text), "a UUID is UTF-8");
    }
    return 0;
}
