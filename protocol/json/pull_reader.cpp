/*
 * Implements PullReader as a cursor over a viewed text. offset_ only moves forward as each token
 * is read, and every refusal goes through error(), which throws a SyntaxError naming the current
 * offset. The public readers each consume one value of an expected kind and skip the whitespace
 * before it. skip_value looks at the first byte and hands off to skip_array, skip_object,
 * skip_number or a literal; the container skippers recurse with a depth count. The reader checks
 * token grammar only; the caller decides which value comes next and checks the document's shape.
 */
#include "protocol/json/pull_reader.h"

#include <cctype>
#include <limits>
#include <utility>

#include "protocol/crypto/encoding.h"
#include "protocol/json/json_escapes.h"

namespace brenmarlow::strict_json {
namespace {

using protocol::is_hex_digit;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// what() carries the offset and the detail in one text; the accessors return them separately so a
// caller can build its own message.
SyntaxError::SyntaxError(std::size_t offset, std::string detail)
    : std::invalid_argument("JSON is invalid at byte " + std::to_string(offset) + ": " + detail),
      offset_(offset),
      detail_(std::move(detail)) {}

// Reports offset_ as it stands, so the byte named is where reading stopped. For a bad hex digit
// that is the digit itself, because read_hex4 advances one digit at a time.
void PullReader::error(std::string detail) const { throw SyntaxError(offset_, std::move(detail)); }

void PullReader::skip_whitespace() {
    // In the C locale isspace also accepts vertical tab and form feed, which parse() refuses.
    while (offset_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[offset_]))) {
        ++offset_;
    }
}
// Skips whitespace even when c does not come next, so a failed probe still moves offset_ past the
// whitespace.
bool PullReader::consume_if(char c) {
    skip_whitespace();
    if (!at_end() && text_[offset_] == c) {
        ++offset_;
        return true;
    }
    return false;
}
void PullReader::expect(char c) {
    if (!consume_if(c)) {
        error(std::string("expected '") + c + "'");
    }
}

// expect skips any whitespace before the opening quote. Bytes 0x80 and above are copied unchanged,
// with no UTF-8 check here.
std::string PullReader::read_string() {
    expect('"');
    std::string out;
    while (true) {
        if (at_end()) {
            error("unterminated string");
        }
        const char c = text_[offset_];
        if (c == '"') {
            ++offset_;
            return out;
        }
        if (static_cast<unsigned char>(c) < 0x20) {
            error("unescaped control character in string");
        }
        if (c != '\\') {
            out.push_back(c);
            ++offset_;
            continue;
        }
        // A backslash that is the last byte of the text is refused here, before the letter after
        // it is read.
        if (offset_ + 1 >= text_.size()) {
            error("truncated string escape");
        }
        const char escaped = text_[offset_ + 1];
        // Moves past both the backslash and the letter, so read_unicode_escape starts at the first
        // hex digit.
        offset_ += 2;
        if (escaped == 'u') {
            append_utf8(out, read_unicode_escape());
            continue;
        }
        const int byte = simple_escape_byte(escaped);
        if (byte < 0) {
            error("invalid string escape");
        }
        out.push_back(static_cast<char>(byte));
    }
}

// No sign is accepted. "0" reads as 0 when no digit follows it, and the byte after the digits is
// left for the caller. 18446744073709551616 is refused as out of range.
std::uint64_t PullReader::read_unsigned() {
    skip_whitespace();
    if (at_end() || !is_digit(text_[offset_])) {
        error("expected unsigned integer");
    }
    if (text_[offset_] == '0' && offset_ + 1 < text_.size() && is_digit(text_[offset_ + 1])) {
        error("integer has a leading zero");
    }
    std::uint64_t value = 0;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    while (!at_end() && is_digit(text_[offset_])) {
        const auto digit = static_cast<std::uint64_t>(text_[offset_] - '0');
        if (value > (max - digit) / 10) {
            error("integer is out of range");
        }
        value = value * 10 + digit;
        ++offset_;
    }
    return value;
}

// Matches by prefix only: "trueish" yields true and leaves "ish" for the caller.
bool PullReader::read_bool() {
    skip_whitespace();
    if (text_.substr(offset_).starts_with("true")) {
        offset_ += 4;
        return true;
    }
    if (text_.substr(offset_).starts_with("false")) {
        offset_ += 5;
        return false;
    }
    error("expected boolean");
}

// Text that starts with 'n' must be the literal null; anything else must be a string, so a number
// here fails with "expected '\"'".
std::optional<std::string> PullReader::read_optional_string() {
    skip_whitespace();
    if (!at_end() && text_[offset_] == 'n') {
        read_literal("null");
        return std::nullopt;
    }
    return read_string();
}

// Depth is tested on entry to each value. An empty container never calls back in, so nothing is
// tested at the depth its items would have had.
void PullReader::skip_value(int depth) {
    if (depth > max_skip_depth) {
        error("nesting is too deep");
    }
    skip_whitespace();
    if (at_end()) {
        error("unexpected end of input");
    }
    switch (text_[offset_]) {
        case '"':
            read_string();
            return;
        case '[':
            skip_array(depth);
            return;
        case '{':
            skip_object(depth);
            return;
        case 't':
            read_literal("true");
            return;
        case 'f':
            read_literal("false");
            return;
        case 'n':
            read_literal("null");
            return;
        // Every other leading byte goes to skip_number, which refuses anything other than '-' or a
        // digit as "invalid number".
        default:
            skip_number();
            return;
    }
}

// Prefix match only; the caller's next read checks what follows the literal.
void PullReader::read_literal(std::string_view literal) {
    if (!text_.substr(offset_).starts_with(literal)) {
        error("invalid literal");
    }
    offset_ += literal.size();
}

// Callers reach this with offset_ at most text_.size(), so the subtraction cannot wrap. Example:
// "00e9" gives 0xE9.
std::uint32_t PullReader::read_hex4() {
    if (text_.size() - offset_ < 4) {
        error("truncated Unicode escape");
    }
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = text_[offset_];
        if (!is_hex_digit(c)) {
            error("invalid Unicode escape");
        }
        const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        value = value * 16 +
                static_cast<std::uint32_t>(is_digit(lower) ? lower - '0' : lower - 'a' + 10);
        ++offset_;
    }
    return value;
}

std::uint32_t PullReader::read_unicode_escape() {
    const std::uint32_t first = read_hex4();
    if (first >= 0xDC00 && first <= 0xDFFF) {
        error("unexpected low surrogate");
    }
    if (first < 0xD800 || first > 0xDBFF) {
        return first;
    }
    if (text_.size() - offset_ < 6 || text_[offset_] != '\\' || text_[offset_ + 1] != 'u') {
        error("high surrogate is missing its low surrogate");
    }
    offset_ += 2;
    const std::uint32_t second = read_hex4();
    if (second < 0xDC00 || second > 0xDFFF) {
        error("invalid low surrogate");
    }
    return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
}

// Entered with offset_ on the '[' that skip_value saw. A trailing comma, as in "[1,]", sends ']'
// to skip_number, which fails with "invalid number".
void PullReader::skip_array(int depth) {
    ++offset_;
    if (consume_if(']')) {
        return;
    }
    do {
        skip_value(depth + 1);
    } while (consume_if(','));
    expect(']');
}

// Member names are read and discarded; duplicates are not checked here.
void PullReader::skip_object(int depth) {
    ++offset_;
    if (consume_if('}')) {
        return;
    }
    do {
        read_string();
        expect(':');
        skip_value(depth + 1);
    } while (consume_if(','));
    expect('}');
}

void PullReader::skip_digits() {
    while (!at_end() && is_digit(text_[offset_])) {
        ++offset_;
    }
}

// Accepts -?(0|[1-9]digits)(.digits)?([eE][+-]?digits)?. After a leading 0 no more digits are
// taken, so in "01" the leftover '1' makes the caller's next read fail.
void PullReader::skip_number() {
    if (text_[offset_] == '-') {
        ++offset_;
    }
    if (at_end()) {
        error("truncated number");
    }
    if (text_[offset_] == '0') {
        ++offset_;
    } else if (text_[offset_] >= '1' && text_[offset_] <= '9') {
        skip_digits();
    } else {
        error("invalid number");
    }
    if (!at_end() && text_[offset_] == '.') {
        ++offset_;
        if (at_end() || !is_digit(text_[offset_])) {
            error("invalid fraction");
        }
        skip_digits();
    }
    if (!at_end() && (text_[offset_] == 'e' || text_[offset_] == 'E')) {
        ++offset_;
        if (!at_end() && (text_[offset_] == '+' || text_[offset_] == '-')) {
            ++offset_;
        }
        if (at_end() || !is_digit(text_[offset_])) {
            error("invalid exponent");
        }
        skip_digits();
    }
}

}  // namespace brenmarlow::strict_json
