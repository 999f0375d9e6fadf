/*
 * Reads and writes one viewer input event as LF-separated key=value lines, and moves pointer
 * coordinates from frame space to desktop space. FieldLines splits the text once and keeps the
 * first value of each known key. The read_* helpers turn those values into range-checked numbers
 * and throw std::invalid_argument with a message that names the field. parse_viewer_input_event
 * decides for each event type which fields are required before reading them.
 * format_viewer_input_event writes all eleven keys in decimal, with booleans as 0 or 1.
 */
#include "input/viewer_input_event.h"

#include <array>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

namespace brenmarlow::client {
namespace {

// FieldLines indexes seen_ and values_ by position in this array, so the two must stay the same
// size and order as these names.
constexpr std::array<std::string_view, 11> field_keys = {
    "type",      "button",      "x",        "y",        "vk",       "scan",
    "modifiers", "wheel_delta", "extended", "repeated", "timestamp"};

// The first value of every known key; an empty value counts as absent.
class FieldLines {
  public:
    // Splits on LF only, so a CR before it stays in the value and makes a number invalid. Lines
    // without '=' and unknown keys are skipped. The key ends at the first '=', so 'x=1=2' gives x
    // the value '1=2'. The first occurrence of a key wins even when its value is empty, and that
    // value then reads as absent. The stored views point into text, which must outlive this
    // object.
    explicit FieldLines(std::string_view text) {
        while (!text.empty()) {
            const auto end = text.find('\n');
            const auto line = text.substr(0, end);
            text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
            const auto equals = line.find('=');
            if (equals == std::string_view::npos) continue;
            const auto key = line.substr(0, equals);
            for (std::size_t i = 0; i < field_keys.size(); ++i) {
                if (field_keys[i] == key && !seen_[i]) {
                    seen_[i] = true;
                    values_[i] = line.substr(equals + 1);
                }
            }
        }
    }

    // An unknown key name gives nothing, the same as an absent field.
    std::optional<std::string_view> value(std::string_view key) const {
        for (std::size_t i = 0; i < field_keys.size(); ++i) {
            if (field_keys[i] == key) {
                if (!seen_[i] || values_[i].empty()) return std::nullopt;
                return values_[i];
            }
        }
        return std::nullopt;
    }

  private:
    std::array<bool, field_keys.size()> seen_{};
    std::array<std::string_view, field_keys.size()> values_{};
};

enum class Presence { optional, required };

[[noreturn]] void fail(std::string_view prefix, std::string_view key) {
    throw std::invalid_argument(std::string(prefix) + std::string(key));
}

// Digits only, within 64 bits.
std::optional<std::uint64_t> parse_digits(std::string_view value) {
    if (value.empty()) return std::nullopt;
    std::uint64_t result = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying so that result * 10 + digit never wraps. With
        // 1844674407370955161 already read, digit 5 still fits and gives the 64-bit maximum, while
        // digit 6 is refused.
        if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        result = result * 10 + digit;
    }
    return result;
}

// An absent optional field reads as 0. A present field must be plain digits, so '+5', ' 5' and
// '-1' all throw.
std::uint64_t read_u64(const FieldLines& lines, std::string_view key, Presence presence) {
    const auto value = lines.value(key);
    if (!value) {
        if (presence == Presence::required) fail("Missing input field: ", key);
        return 0;
    }
    const auto parsed = parse_digits(*value);
    if (!parsed) fail("Invalid numeric input field: ", key);
    return *parsed;
}

std::uint32_t read_u32(const FieldLines& lines, std::string_view key,
                       Presence presence = Presence::optional) {
    const auto value = read_u64(lines, key, presence);
    // Any value up to the 64-bit maximum parses first, so 4294967296 reaches this check and throws
    // as out of range rather than as invalid.
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        fail("Numeric input field is out of range: ", key);
    }
    return static_cast<std::uint32_t>(value);
}

std::int32_t read_i32(const FieldLines& lines, std::string_view key, Presence presence) {
    const auto value = lines.value(key);
    if (!value) {
        if (presence == Presence::required) fail("Missing input field: ", key);
        return 0;
    }
    // front() cannot see an empty view, because lines.value never returns one. The limit is one
    // larger for negatives so that -2147483648 is accepted. A lone '-' leaves empty digits and
    // throws.
    const bool negative = value->front() == '-';
    const auto magnitude = parse_digits(negative ? value->substr(1) : *value);
    const std::uint64_t limit = negative ? 2147483648ULL : 2147483647ULL;
    if (!magnitude || *magnitude > limit) fail("Invalid numeric input field: ", key);
    // Negating in 64 bits avoids an int32 overflow for the magnitude 2147483648.
    const auto signed_magnitude = static_cast<std::int64_t>(*magnitude);
    return static_cast<std::int32_t>(negative ? -signed_magnitude : signed_magnitude);
}

bool read_bool(const FieldLines& lines, std::string_view key) {
    const auto value = read_u32(lines, key);
    // Only 0 and 1 are accepted; an absent flag reads as false.
    if (value > 1) fail("Invalid boolean input field: ", key);
    return value == 1;
}

void append_line(std::string& text, std::string_view key, std::string_view value) {
    text.append(key);
    text.push_back('=');
    text.append(value);
    text.push_back('\n');
}

}  // namespace

bool is_pointer_input_event(ViewerInputEventType type) {
    return type != ViewerInputEventType::key_down && type != ViewerInputEventType::key_up;
}

std::string format_viewer_input_event(const ViewerInputEvent& event) {
    std::string text;
    text.reserve(176);
    append_line(text, "type", std::to_string(static_cast<unsigned>(event.type)));
    append_line(text, "button", std::to_string(static_cast<unsigned>(event.button)));
    append_line(text, "x", std::to_string(event.x));
    append_line(text, "y", std::to_string(event.y));
    append_line(text, "vk", std::to_string(event.vk));
    append_line(text, "scan", std::to_string(event.scan));
    append_line(text, "modifiers", std::to_string(event.modifiers));
    append_line(text, "wheel_delta", std::to_string(event.wheel_delta));
    append_line(text, "extended", event.extended ? "1" : "0");
    append_line(text, "repeated", event.repeated ? "1" : "0");
    append_line(text, "timestamp", std::to_string(event.timestamp));
    return text;
}

ViewerInputEvent parse_viewer_input_event(std::string_view text) {
    // The size is checked before splitting, so an oversized payload is refused without any
    // parsing.
    if (text.size() > max_viewer_input_event_bytes) {
        throw std::invalid_argument("Remote input payload exceeds maximum size.");
    }
    const FieldLines lines(text);
    ViewerInputEvent event;

    const auto type = read_u32(lines, "type", Presence::required);
    // 6 is horizontal_wheel, the last enumerator, so larger values never reach the enum cast.
    if (type > 6) throw std::invalid_argument("Unknown remote input type.");
    event.type = static_cast<ViewerInputEventType>(type);

    const bool button_event = event.type == ViewerInputEventType::button_down ||
                              event.type == ViewerInputEventType::button_up;
    // The button is read for every type, so an out-of-range value is rejected even on a key event.
    // Button events also need a nonzero button, and an explicit 0 gets the same message as a
    // missing field.
    const auto button =
        read_u32(lines, "button", button_event ? Presence::required : Presence::optional);
    if (button > 5) throw std::invalid_argument("Unknown remote mouse button.");
    if (button_event && button == 0) throw std::invalid_argument("Missing input field: button");
    event.button = static_cast<RemoteMouseButton>(button);

    // Move, button and wheel events need x and y. Key events read them as optional and keep 0 when
    // they are absent.
    const auto position =
        is_pointer_input_event(event.type) ? Presence::required : Presence::optional;
    event.x = read_i32(lines, "x", position);
    event.y = read_i32(lines, "y", position);
    event.vk = read_u32(lines, "vk");
    event.scan = read_u32(lines, "scan");
    event.modifiers = read_u32(lines, "modifiers");
    const bool wheel_event = event.type == ViewerInputEventType::wheel ||
                             event.type == ViewerInputEventType::horizontal_wheel;
    // Both wheel types require a delta. Because an empty value counts as absent, 'wheel_delta=' on
    // a wheel event throws as missing.
    event.wheel_delta =
        read_i32(lines, "wheel_delta", wheel_event ? Presence::required : Presence::optional);
    event.extended = read_bool(lines, "extended");
    event.repeated = read_bool(lines, "repeated");
    event.timestamp = read_u64(lines, "timestamp", Presence::optional);
    return event;
}

std::int32_t add_coordinate_checked(std::int32_t value, std::int32_t offset,
                                    std::string_view field) {
    // Adds in 64 bits so that the sum of two int32 values cannot overflow before the range test.
    const auto sum = static_cast<std::int64_t>(value) + static_cast<std::int64_t>(offset);
    if (sum < std::numeric_limits<std::int32_t>::min() ||
        sum > std::numeric_limits<std::int32_t>::max()) {
        fail("Translated input coordinate is out of range: ", field);
    }
    return static_cast<std::int32_t>(sum);
}

ViewerInputEvent translate_input_to_desktop(const ViewerInputEvent& event,
                                            const InputCaptureBounds& bounds) {
    // Key events return before the bounds are checked, so they pass even when no bounds are known.
    if (!is_pointer_input_event(event.type)) return event;
    if (bounds.width < 1 || bounds.height < 1) {
        throw std::invalid_argument("Remote input capture bounds are not available.");
    }
    // Frame coordinates are relative to the captured rectangle, so valid values run from 0 to
    // width - 1 and from 0 to height - 1. With bounds x = -1920 and width 1920, frame x 100
    // becomes desktop x -1820.
    if (event.x < 0 || event.y < 0 || event.x >= bounds.width || event.y >= bounds.height) {
        throw std::invalid_argument("Remote input coordinate is outside capture bounds.");
    }
    ViewerInputEvent translated = event;
    translated.x = add_coordinate_checked(event.x, bounds.x, "x");
    translated.y = add_coordinate_checked(event.y, bounds.y, "y");
    return translated;
}

}  // namespace brenmarlow::client
