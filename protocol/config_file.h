#pragma once
// The key=value settings-file rules every program shares: trimming, line iteration with "#"
// comments, paths relative to the file, and text holders that wipe secrets. Pure; safe from any
// thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace brenmarlow::protocol {

inline constexpr std::string_view setting_white_space = " \t\r\n\v\f";

std::string_view trim_white_space(std::string_view text);

// Calls `handle(line_number, content)` for every line that keeps text once its comment is cut
// and it is trimmed. Every line counts, blank and comment lines included.
template <typename Handler>
void for_each_setting_line(std::string_view text, Handler&& handle) {
    std::size_t start = 0;
    std::size_t line_number = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        ++line_number;
        std::string_view line = text.substr(start, end - start);
        line = trim_white_space(line.substr(0, line.find('#')));
        if (!line.empty()) {
            handle(line_number, line);
        }
        start = end + 1;
    }
}

// An absolute path unchanged; a relative one joined to the settings file's folder.
std::string resolve_config_relative_path(std::string_view config_path, std::string_view path);

// The trimmed content of a secret file; `label` names the setting in every refusal. The file is
// opened without following a final symbolic link and without blocking on a FIFO, and must be a
// regular file that others cannot read and nobody but its owner can write (group read stays
// allowed for service set-ups such as 0640 root:brenmarlow). Refusals and an empty file are
// std::invalid_argument; a file that cannot be opened or read is std::runtime_error
// "Cannot open <label>: <path>".
std::string read_secret_file(const std::string& path, std::string_view label);

// The same checks, but the whole content unchanged, for files holding several secrets. `out`
// should be wiped by the caller (WipedText).
void read_private_file(const std::string& path, std::string_view label, std::string& out);

// Owns one descriptor; closes it when destroyed (a negative value owns nothing).
class ScopedDescriptor {
  public:
    explicit ScopedDescriptor(int descriptor) : descriptor_(descriptor) {}
    ScopedDescriptor(const ScopedDescriptor&) = delete;
    ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;
    ~ScopedDescriptor();
    int get() const { return descriptor_; }

  private:
    int descriptor_;
};

// Appends all the descriptor yields; growing never leaves a copy behind in freed memory. False
// (errno set) when a read fails.
bool read_descriptor(int descriptor, std::string& out);

// Overwrites the whole allocation, including bytes an earlier longer value left behind.
void wipe_text(std::string& text) noexcept;

// Text that may hold secrets; wiped however the scope is left.
struct WipedText {
    std::string text;
    WipedText() = default;
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    ~WipedText() { wipe_text(text); }
};

}  // namespace brenmarlow::protocol
