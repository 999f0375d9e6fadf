#pragma once
// What every fuzz target shares: the input as bytes or text, and a check that ends the run
// with a message when a decoded value breaks an invariant, so that the fuzzer keeps the input.
// Exceptions a reader documents are caught by each target; any other type escapes on purpose.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "protocol/crypto/crypto.h"

namespace brenmarlow::fuzz {

inline protocol::ByteView input_bytes(const std::uint8_t* data, std::size_t size) {
    return {data, size};
}

inline std::string_view input_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

inline void check(bool holds, const char* what) {
    if (!holds) {
        fail(what);
    }
}

}  // namespace brenmarlow::fuzz
