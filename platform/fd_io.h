#pragma once
// Whole-buffer transfers on a file descriptor: short transfers are continued and EINTR retried,
// so callers state only what they need. Stateless; any thread.

#include <cstddef>
#include <span>

namespace brenmarlow::platform {

// Writes every byte; false (errno set) when a write fails or writes nothing.
bool write_fully(int fd, std::span<const std::byte> bytes) noexcept;
// Reads until `buffer` is full, the end of the file or an error (errno set); returns the count.
std::size_t read_fully(int fd, std::span<std::byte> buffer) noexcept;

}  // namespace brenmarlow::platform
