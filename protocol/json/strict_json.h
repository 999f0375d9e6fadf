#pragma once
// Strict, bounded JSON: a one-pass reader that refuses anything outside a small subset
// (no floating point, no duplicate keys, no trailing data, caller-chosen size and depth
// bounds) and a compact writer. Every refusal is std::invalid_argument with a fixed sentence.
// All functions are pure; any number of threads may parse and write at once.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brenmarlow::strict_json {

class Value;

using Array = std::vector<Value>;
// Ordered (name, value) pairs: text order when parsed, insertion order when built. The reader
// guarantees distinct names; a built object must keep them distinct itself.
using Members = std::vector<std::pair<std::string, Value>>;

enum class Kind { null, boolean, integer, string, array, object };

// One JSON value. Copying copies the active alternative; moving leaves the source null.
class Value {
  public:
    Value() noexcept = default;
    Value(std::nullptr_t) noexcept {}
    Value(bool value) noexcept : data_(value) {}
    template <std::signed_integral T>
    requires(!std::same_as<T, bool>) Value(T value)
    noexcept : data_(static_cast<std::int64_t>(value)) {}
    Value(std::string value) noexcept : data_(std::move(value)) {}
    Value(std::string_view value) : data_(std::string(value)) {}
    Value(const char* value) : data_(std::string(value)) {}
    Value(Array value) noexcept : data_(std::move(value)) {}
    Value(Members value) noexcept : data_(std::move(value)) {}

    Value(const Value&) = default;
    Value& operator=(const Value&) = default;
    Value(Value&& other) noexcept : data_(std::move(other.data_)) { other.data_ = nullptr; }
    Value& operator=(Value&& other) noexcept {
        if (this != &other) {
            data_ = std::move(other.data_);
            other.data_ = nullptr;
        }
        return *this;
    }
    ~Value() = default;

    Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
    bool is_null() const noexcept { return kind() == Kind::null; }
    bool is_bool() const noexcept { return kind() == Kind::boolean; }
    bool is_integer() const noexcept { return kind() == Kind::integer; }
    bool is_string() const noexcept { return kind() == Kind::string; }
    bool is_array() const noexcept { return kind() == Kind::array; }
    bool is_object() const noexcept { return kind() == Kind::object; }

    // Accessors of the active alternative; callers test the kind first (another kind throws
    // std::bad_variant_access).
    bool as_bool() const { return std::get<bool>(data_); }
    std::int64_t as_integer() const { return std::get<std::int64_t>(data_); }
    const std::string& as_string() const { return std::get<std::string>(data_); }
    std::string& as_string() { return std::get<std::string>(data_); }
    const Array& as_array() const { return std::get<Array>(data_); }
    Array& as_array() { return std::get<Array>(data_); }
    const Members& as_object() const { return std::get<Members>(data_); }
    Members& as_object() { return std::get<Members>(data_); }

    friend bool operator==(const Value&, const Value&) = default;

  private:
    // Alternative order matches Kind.
    std::variant<std::nullptr_t, bool, std::int64_t, std::string, Array, Members> data_{nullptr};
};

// Bounds a caller states for one parse.
struct ParseLimits {
    std::uint64_t max_input_bytes = 0;
    // The top-level value has depth 0; items and member values of a container at depth d have
    // depth d + 1.
    std::uint64_t max_depth = 0;
    // Counted after unescaping, keys included.
    std::uint64_t max_string_bytes = 0;
    std::uint64_t max_array_items = 0;     // 0 admits only empty arrays
    std::uint64_t max_object_members = 0;  // 0 admits only empty objects
};

Value parse(std::string_view text, const ParseLimits& limits);

// Compact text of a value; "JSON serialization input is not valid UTF-8." for a string or
// name that is not strict UTF-8.
std::string serialize(const Value& value);

// The member called name, or nullptr.
const Value* find_member(const Members& members, std::string_view name) noexcept;
// "<context> is missing member <name>." when absent.
const Value& require_member(const Members& members, std::string_view name,
                            std::string_view context);
// "<context> has unexpected members." unless the member names are exactly the given set.
void require_exact_members(const Members& members, std::span<const std::string_view> names,
                           std::string_view context);
inline void require_exact_members(const Members& members,
                                  std::initializer_list<std::string_view> names,
                                  std::string_view context) {
    require_exact_members(members, std::span<const std::string_view>(names.begin(), names.size()),
                          context);
}

// Lower-case canonical UUIDv4 text (8-4-4-4-12, version 4, variant 8/9/a/b).
bool is_canonical_uuid_v4(std::string_view text) noexcept;

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_strict_utf8(std::string_view text) noexcept;

}  // namespace brenmarlow::strict_json
