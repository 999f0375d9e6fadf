#pragma once
// What every fuzz target shares: the input as bytes or text, and a check that ends the run
// with a message when a decoded value breaks an invariant, so that the fuzzer keeps the input.
// Exceptions a reader documents are caught by each target; any other type escapes on purpose.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

// A private folder under the temporary directory for targets whose readers take only a path;
// made at the first input and removed at exit, so a replay run leaves nothing behind.
class ScratchFolder {
  public:
    explicit ScratchFolder(std::string_view prefix) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            fail("cannot create a temporary folder");
        }
        path_ = std::filesystem::canonical(pattern);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Targets that take a sequence of messages (a host's stream, a transfer) read the input as
// messages separated by this line; the fuzzer finds it in the seeds and keeps it.
inline constexpr std::string_view message_separator = "\n--next--\n";

// The messages of a sequence input, at most `limit` of them (the rest is ignored).
inline std::vector<protocol::ByteView> split_messages(protocol::ByteView input, std::size_t limit) {
    std::vector<protocol::ByteView> messages;
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    std::size_t start = 0;
    while (messages.size() < limit) {
        const std::size_t end = text.find(message_separator, start);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        messages.push_back(input.subspan(start, stop - start));
        if (end == std::string_view::npos) {
            break;
        }
        start = end + message_separator.size();
    }
    return messages;
}

}  // namespace brenmarlow::fuzz
