#pragma once
// A pull reader for callers that walk one known document shape themselves and report where it
// went wrong: each refusal is a SyntaxError with the byte offset at which reading stopped and a
// short detail ("expected ':'", "integer has a leading zero"). Unlike parse(), it reads unsigned
// 64-bit integers, skips any JSON value (fractions and exponents included) and leaves duplicate
// names and required members to its caller. Whitespace is what C's isspace accepts. One reader
// per thread; it only views its text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brenmarlow::strict_json {

class SyntaxError : public std::invalid_argument {
  public:
    SyntaxError(std::size_t offset, std::string detail);
    std::size_t offset() const noexcept { return offset_; }
    const std::string& detail() const noexcept { return detail_; }

  private:
    std::size_t offset_;
    std::string detail_;
};

class PullReader {
  public:
    // A skipped value has depth 0, the items and members of a container at depth d depth d + 1;
    // a container deeper than this is refused.
    static constexpr int max_skip_depth = 64;

    explicit PullReader(std::string_view text) : text_(text) {}

    [[noreturn]] void error(std::string detail) const;

    void skip_whitespace();
    bool at_end() const noexcept { return offset_ >= text_.size(); }
    std::size_t offset() const noexcept { return offset_; }

    // After whitespace: takes c when it comes next.
    bool consume_if(char c);
    void expect(char c);

    std::string read_string();
    std::uint64_t read_unsigned();
    bool read_bool();
    std::optional<std::string> read_optional_string();  // null or a string
    void skip_value() { skip_value(0); }

  private:
    void skip_value(int depth);
    void read_literal(std::string_view literal);
    std::uint32_t read_hex4();
    std::uint32_t read_unicode_escape();
    void skip_array(int depth);
    void skip_object(int depth);
    void skip_digits();
    void skip_number();

    std::string_view text_;
    std::size_t offset_ = 0;
};

}  // namespace brenmarlow::strict_json
