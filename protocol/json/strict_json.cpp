/*
 * Parses JSON text into Value trees under strict rules and serializes them back in compact form.
 * parse checks size and UTF-8 over the whole input first, then a Reader walks the text
 * recursively. The Reader accepts only integers in the signed 64-bit range, refuses duplicate keys
 * and trailing data, and enforces the ParseLimits on depth, member and item counts and string
 * length. serialize writes no whitespace and escapes only what JSON requires. The file also has
 * lookups over parsed members and validators for UUID v4 text and UTF-8. Every failure is
 * std::invalid_argument with a fixed sentence.
 */
#include "protocol/json/strict_json.h"

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "protocol/json/json_escapes.h"

namespace brenmarlow::strict_json {

namespace {

// Every refusal from this file is std::invalid_argument with a fixed sentence and no byte
// position.
[[noreturn]] void refuse(const char* text) { throw std::invalid_argument(text); }

constexpr const char* ended_unexpectedly = "JSON input ended unexpectedly.";

// Only the four JSON whitespace bytes count, unlike PullReader's isspace-based skipping.
bool is_whitespace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Accepts either letter case and returns -1 for any other byte, so the caller can refuse the
// escape.
int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Above this many members a hash of the names replaces the linear duplicate scan, so that a
// caller with generous limits cannot be made to compare quadratically many keys.
constexpr std::size_t linear_duplicate_scan_members = 16;

// Names of the members read so far, held as indices into the member vector: the vector may
// reallocate and move short names, so views into it would dangle.
class MemberNameIndex {
  public:
    // Built once an object reaches linear_duplicate_scan_members, from the members already read;
    // add() then records each later member.
    explicit MemberNameIndex(const Members& members)
        : names_(0, NameHash{&members}, NameEqual{&members}) {
        for (std::size_t i = 0; i < members.size(); ++i) {
            names_.insert(i);
        }
    }

    // The transparent hash and equality let a string_view be looked up against the stored indices
    // without building a std::string.
    bool contains(std::string_view name) const { return names_.find(name) != names_.end(); }
    void add(std::size_t index) { names_.insert(index); }

  private:
    // Turns either a stored index or a probe name into a name, so hashing and comparison treat
    // both alike. It holds a pointer to the members vector, which must outlive the index.
    struct NameOf {
        const Members* members;
        std::string_view operator()(std::size_t index) const noexcept {
            return (*members)[index].first;
        }
        std::string_view operator()(std::string_view name) const noexcept { return name; }
    };
    struct NameHash {
        using is_transparent = void;
        const Members* members;
        template <typename Key>
        std::size_t operator()(const Key& key) const noexcept {
            return std::hash<std::string_view>{}(NameOf{members}(key));
        }
    };
    struct NameEqual {
        using is_transparent = void;
        const Members* members;
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const noexcept {
            return NameOf{members}(a) == NameOf{members}(b);
        }
    };
    std::unordered_set<std::size_t, NameHash, NameEqual> names_;
};

// With no index, the name is compared with every member so far, which is at most 15 comparisons
// before the index takes over.
bool has_member_named(const Members& members, std::string_view name,
                      const std::optional<MemberNameIndex>& index) {
    if (index) {
        return index->contains(name);
    }
    for (const auto& member : members) {
        if (member.first == name) {
            return true;
        }
    }
    return false;
}

// A recursive-descent reader over text that parse has already checked for size and UTF-8.
// position_ only moves forward, and every refusal throws at once.
class Reader {
  public:
    // limits_ is a reference, so the ParseLimits must outlive the Reader; parse keeps both within
    // a single call.
    Reader(std::string_view text, const ParseLimits& limits) : text_(text), limits_(limits) {}

    // Whitespace is allowed around the single top-level value; any other byte after it is trailing
    // data.
    Value read_document() {
        skip_whitespace();
        Value value = read_value(0);
        skip_whitespace();
        if (position_ != text_.size()) {
            refuse("JSON input has trailing data.");
        }
        return value;
    }

  private:
    bool at_end() const noexcept { return position_ >= text_.size(); }
    char current() const noexcept { return text_[position_]; }

    void skip_whitespace() noexcept {
        while (!at_end() && is_whitespace(current())) {
            ++position_;
        }
    }

    // Used wherever another byte is mandatory, so the current() call that follows never reads past
    // the end.
    void skip_whitespace_expecting_more() {
        skip_whitespace();
        if (at_end()) {
            refuse(ended_unexpectedly);
        }
    }

    bool starts_with_word(std::string_view word) const noexcept {
        return text_.substr(position_).starts_with(word);
    }

    // Containers pass depth + 1 to their contents and the test runs once per value. With max_depth
    // 0, a scalar and "[]" pass, but "[1]" is refused because its item is read at depth 1.
    Value read_value(std::uint64_t depth) {
        if (depth > limits_.max_depth) {
            refuse("JSON nesting is too deep.");
        }
        if (at_end()) {
            refuse(ended_unexpectedly);
        }
        const char c = current();
        if (c == '"') {
            return Value(read_string());
        }
        // A leading '-' or digit always means an integer; read_integer refuses fractions and
        // exponents rather than reading them as another type.
        if (c == '-' || is_digit(c)) {
            return Value(read_integer());
        }
        if (c == '[') {
            ++position_;
            return Value(read_array(depth + 1));
        }
        if (c == '{') {
            ++position_;
            return Value(read_object(depth + 1));
        }
        // Words match by prefix; in "truex" the x is refused afterwards, as trailing data or as a
        // bad delimiter.
        if (starts_with_word("true")) {
            position_ += 4;
            return Value(true);
        }
        if (starts_with_word("false")) {
            position_ += 5;
            return Value(false);
        }
        if (starts_with_word("null")) {
            position_ += 4;
            return Value(nullptr);
        }
        refuse("JSON value has an unsupported type.");
    }

    // Entered just after '{'. A max_object_members of 0 admits only {}.
    Members read_object(std::uint64_t member_depth) {
        Members members;
        skip_whitespace_expecting_more();
        if (current() == '}') {
            ++position_;
            return members;
        }
        if (limits_.max_object_members == 0) {
            refuse("JSON object has too many members.");
        }
        std::optional<MemberNameIndex> index;
        for (;;) {
            if (at_end()) {
                refuse(ended_unexpectedly);
            }
            if (current() != '"') {
                refuse("JSON object key must be a string.");
            }
            // The duplicate test comes before the value is read, so a repeated key fails without
            // its value being parsed.
            std::string name = read_string();
            if (has_member_named(members, name, index)) {
                refuse("JSON object contains a duplicate key.");
            }
            skip_whitespace_expecting_more();
            if (current() != ':') {
                refuse("JSON object member is missing a colon.");
            }
            ++position_;
            skip_whitespace();
            Value value = read_value(member_depth);
            members.emplace_back(std::move(name), std::move(value));
            if (index) {
                index->add(members.size() - 1);
            } else if (members.size() == linear_duplicate_scan_members) {
                index.emplace(members);
            }
            skip_whitespace_expecting_more();
            const char delimiter = current();
            // The delimiter is consumed before it is checked, so a '}' returns with position_
            // already past the object.
            ++position_;
            if (delimiter == '}') {
                return members;
            }
            if (delimiter != ',') {
                refuse("JSON object has an invalid delimiter.");
            }
            skip_whitespace();
            // Tested after a comma and before the next member: with max_object_members 2,
            // {"a":1,"b":2} passes, but a comma after the second member is refused. A trailing
            // comma, as in {"a":1,}, fails at the top of the loop as a non-string key.
            if (members.size() >= limits_.max_object_members) {
                refuse("JSON object has too many members.");
            }
        }
    }

    // Mirrors read_object: entered after '[', a max_array_items of 0 admits only [], and the count
    // is tested after each comma. A trailing comma, as in [1,], reaches read_value at ']' and
    // fails as an unsupported type.
    Array read_array(std::uint64_t item_depth) {
        Array items;
        skip_whitespace_expecting_more();
        if (current() == ']') {
            ++position_;
            return items;
        }
        if (limits_.max_array_items == 0) {
            refuse("JSON array has too many items.");
        }
        for (;;) {
            items.push_back(read_value(item_depth));
            skip_whitespace_expecting_more();
            const char delimiter = current();
            ++position_;
            if (delimiter == ']') {
                return items;
            }
            if (delimiter != ',') {
                refuse("JSON array has an invalid delimiter.");
            }
            skip_whitespace();
            if (items.size() >= limits_.max_array_items) {
                refuse("JSON array has too many items.");
            }
        }
    }

    void check_string_length(const std::string& out) const {
        if (out.size() > limits_.max_string_bytes) {
            refuse("JSON string is too long.");
        }
    }

    // All four bytes are checked before position_ moves, and each digit is shifted in, so "00E9"
    // gives 0xE9.
    std::uint32_t read_four_hex_digits() {
        if (text_.size() - position_ < 4) {
            refuse("JSON Unicode escape is truncated.");
        }
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hex_digit_value(text_[position_ + static_cast<std::size_t>(i)]);
            if (digit < 0) {
                refuse("JSON Unicode escape is invalid.");
            }
            value = (value << 4) | static_cast<std::uint32_t>(digit);
        }
        position_ += 4;
        return value;
    }

    // Called after the backslash and 'u'.
    void read_unicode_escape(std::string& out) {
        std::uint32_t code_point = read_four_hex_digits();
        if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
            refuse("JSON contains an unpaired low surrogate.");
        }
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
            if (at_end()) {
                refuse(ended_unexpectedly);
            }
            if (current() != '\\') {
                refuse("JSON high surrogate is not followed by a low surrogate.");
            }
            ++position_;
            if (at_end()) {
                refuse(ended_unexpectedly);
            }
            if (current() != 'u') {
                refuse("JSON high surrogate is not followed by a low surrogate.");
            }
            ++position_;
            const std::uint32_t low = read_four_hex_digits();
            if (low < 0xDC00 || low > 0xDFFF) {
                refuse("JSON surrogate pair is invalid.");
            }
            code_point = 0x10000 + (code_point - 0xD800) * 0x400 + (low - 0xDC00);
        }
        append_utf8(out, code_point);
    }

    // Bytes 0x80 and above are copied in runs unchanged. parse has already checked UTF-8 and
    // escapes add only scalar values, so the result is valid UTF-8.
    std::string read_string() {
        if (at_end() || current() != '"') {
            refuse("JSON string is missing its opening quote.");
        }
        ++position_;
        std::string out;
        for (;;) {
            // Copy the run of plain bytes up to the next quote, backslash or control byte.
            const std::size_t run_start = position_;
            while (position_ < text_.size()) {
                const auto byte = static_cast<unsigned char>(text_[position_]);
                // DEL (0x7F) does not count as a control byte in this test and passes through.
                if (byte == '"' || byte == '\\' || byte < 0x20) {
                    break;
                }
                ++position_;
            }
            out.append(text_, run_start, position_ - run_start);
            if (at_end()) {
                refuse("JSON string is unterminated.");
            }
            const char c = current();
            ++position_;
            if (c == '"') {
                // Length is tested at the closing quote and after each escape, so a string built
                // from many escapes is stopped as soon as it passes max_string_bytes.
                check_string_length(out);
                return out;
            }
            if (c != '\\') {
                refuse("JSON string contains an unescaped control byte.");
            }
            if (at_end()) {
                refuse(ended_unexpectedly);
            }
            const char escape = current();
            ++position_;
            if (escape == 'u') {
                read_unicode_escape(out);
            } else {
                const int byte = simple_escape_byte(escape);
                if (byte < 0) {
                    refuse("JSON string contains an invalid escape.");
                }
                out.push_back(static_cast<char>(byte));
            }
            check_string_length(out);
        }
    }

    // Called only when current() is '-' or a digit. "-0" is accepted and yields 0. A byte after
    // the digits other than '.', '+', 'e' or 'E' is left for the caller.
    std::int64_t read_integer() {
        bool negative = false;
        if (current() == '-') {
            negative = true;
            ++position_;
            if (at_end()) {
                refuse("JSON integer is truncated.");
            }
        }
        const std::size_t digits_start = position_;
        if (current() == '0') {
            ++position_;
            if (!at_end() && is_digit(current())) {
                refuse("JSON integer has a leading zero.");
            }
        } else if (is_digit(current())) {
            while (!at_end() && is_digit(current())) {
                ++position_;
            }
        } else {
            refuse("JSON integer is invalid.");
        }
        if (!at_end()) {
            const char next = current();
            if (next == '.' || next == '+' || next == 'e' || next == 'E') {
                refuse("JSON numbers must be canonical signed 64-bit integers.");
            }
        }
        // The magnitude limit is one larger for negatives: -9223372036854775808 is valid.
        const std::uint64_t limit =
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) +
            (negative ? 1U : 0U);
        std::uint64_t magnitude = 0;
        for (std::size_t i = digits_start; i < position_; ++i) {
            const auto digit = static_cast<std::uint64_t>(text_[i] - '0');
            // Example: 9223372036854775808 exceeds the positive limit and is refused, while
            // -9223372036854775808 reaches the limit exactly and becomes the minimum.
            if (magnitude > (limit - digit) / 10) {
                refuse("JSON integer is outside the signed 64-bit range.");
            }
            magnitude = magnitude * 10 + digit;
        }
        if (negative) {
            // Two's complement negation in unsigned arithmetic avoids overflow at the minimum.
            return static_cast<std::int64_t>(~magnitude + 1U);
        }
        return static_cast<std::int64_t>(magnitude);
    }

    std::string_view text_;
    const ParseLimits& limits_;
    std::size_t position_ = 0;
};

}  // namespace

namespace {

// Refusing non-UTF-8 keeps serialize's output valid UTF-8. Only '"', '\\' and bytes below 0x20 are
// escaped; '/', DEL and multibyte characters are written unchanged.
void append_escaped_string(std::string& out, std::string_view text) {
    if (!is_strict_utf8(text)) {
        refuse("JSON serialization input is not valid UTF-8.");
    }
    static constexpr char hex_digits[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            continue;
        }
        // Copies the unescaped bytes since the last escape in one append.
        out.append(text, run_start, i - run_start);
        run_start = i + 1;
        out.push_back('\\');
        switch (byte) {
            case '\b':
                out.push_back('b');
                break;
            case '\t':
                out.push_back('t');
                break;
            case '\n':
                out.push_back('n');
                break;
            case '\f':
                out.push_back('f');
                break;
            case '\r':
                out.push_back('r');
                break;
            case '"':
            case '\\':
                out.push_back(static_cast<char>(byte));
                break;
            default:
                out.append("u00");
                out.push_back(hex_digits[byte >> 4]);
                out.push_back(hex_digits[byte & 0x0F]);
                break;
        }
    }
    out.append(text, run_start, text.size() - run_start);
    out.push_back('"');
}

// Writes compact output with no whitespace. Object members come out in stored order, which for
// parsed objects is source order.
void append_value(std::string& out, const Value& value) {
    switch (value.kind()) {
        case Kind::null:
            out.append("null");
            return;
        case Kind::boolean:
            out.append(value.as_bool() ? "true" : "false");
            return;
        // Integers are written in plain decimal, which read_integer reads back as the same value.
        case Kind::integer:
            out.append(std::to_string(value.as_integer()));
            return;
        case Kind::string:
            append_escaped_string(out, value.as_string());
            return;
        case Kind::array: {
            out.push_back('[');
            bool first = true;
            for (const Value& item : value.as_array()) {
                if (!first) {
                    out.push_back(',');
                }
                first = false;
                append_value(out, item);
            }
            out.push_back(']');
            return;
        }
        case Kind::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [name, member] : value.as_object()) {
                if (!first) {
                    out.push_back(',');
                }
                first = false;
                append_escaped_string(out, name);
                out.push_back(':');
                append_value(out, member);
            }
            out.push_back('}');
            return;
        }
    }
}

}  // namespace

// The size and UTF-8 checks run over the whole input before any parsing, and all three failures
// share one message.
Value parse(std::string_view text, const ParseLimits& limits) {
    if (text.empty() || text.size() > limits.max_input_bytes || !is_strict_utf8(text)) {
        refuse("JSON input is empty, too large, or not valid UTF-8.");
    }
    return Reader(text, limits).read_document();
}

std::string serialize(const Value& value) {
    std::string out;
    append_value(out, value);
    return out;
}

// A linear scan that returns the first match, or nullptr when the name is absent. The pointer
// points into members and stays usable only while that vector is unchanged.
const Value* find_member(const Members& members, std::string_view name) noexcept {
    for (const auto& member : members) {
        if (member.first == name) {
            return &member.second;
        }
    }
    return nullptr;
}

// Throws "<context> is missing member <name>." when the member is absent.
const Value& require_member(const Members& members, std::string_view name,
                            std::string_view context) {
    const Value* value = find_member(members, name);
    if (value == nullptr) {
        std::string text(context);
        text.append(" is missing member ").append(name).append(".");
        throw std::invalid_argument(text);
    }
    return *value;
}

// Equal counts plus every listed name being present means no extra member, given parsed members
// (no duplicate keys) and distinct names. Order is not checked.
void require_exact_members(const Members& members, std::span<const std::string_view> names,
                           std::string_view context) {
    bool exact = members.size() == names.size();
    for (std::size_t i = 0; exact && i < names.size(); ++i) {
        exact = find_member(members, names[i]) != nullptr;
    }
    if (!exact) {
        throw std::invalid_argument(std::string(context) + " has unexpected members.");
    }
}

// Lowercase only: 36 characters, hyphens at indices 8, 13, 18 and 23, version digit '4' at index
// 14, and variant 8, 9, a or b at index 19. Uppercase hex is refused.
bool is_canonical_uuid_v4(std::string_view text) noexcept {
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') {
                return false;
            }
        } else if (!is_digit(c) && !(c >= 'a' && c <= 'f')) {
            return false;
        }
    }
    const char variant = text[19];
    return text[14] == '4' &&
           (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

// Bytes C0, C1 and F5-FF never lead a sequence. Overlong forms fail the minimum test (E0 80 80
// gives 0, below 0x800). Encoded surrogates fail the range test (ED A0 80 gives 0xD800), and F4 90
// 80 80 gives 0x110000, above the maximum.
bool is_strict_utf8(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t continuation_count = 0;
        std::uint32_t code_point = 0;
        std::uint32_t minimum = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            continuation_count = 1;
            code_point = lead & 0x1FU;
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuation_count = 2;
            code_point = lead & 0x0FU;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            continuation_count = 3;
            code_point = lead & 0x07U;
            minimum = 0x10000;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails here, before any continuation byte is
        // read.
        if (size - i - 1 < continuation_count) {
            return false;
        }
        for (std::size_t k = 1; k <= continuation_count; ++k) {
            const unsigned char next = bytes[i + k];
            if ((next & 0xC0U) != 0x80U) {
                return false;
            }
            code_point = (code_point << 6) | (next & 0x3FU);
        }
        if (code_point < minimum || code_point > 0x10FFFF ||
            (code_point >= 0xD800 && code_point <= 0xDFFF)) {
            return false;
        }
        i += 1 + continuation_count;
    }
    return true;
}

}  // namespace brenmarlow::strict_json
