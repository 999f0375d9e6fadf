#pragma once
// The host's clipboard on X11: the CLIPBOARD selection as UTF8_STRING.
//
// Threading: one worker thread ("clipboard-x11") owns the xcb connection, the window and every
// field below the mutex line; it serves other programs' requests while we own the selection.
// `read_clipboard_text` and `write_clipboard_text` may be called from any thread: they hand the
// work to the worker and wait for it. The destructor stops and joins the worker.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace brenmarlow::client {

// Texts above this are not carried: they would not fit in one frame.
inline constexpr std::size_t max_clipboard_text_bytes = 64ULL * 1024 * 1024;
inline constexpr std::chrono::milliseconds clipboard_conversion_timeout{500};

class X11Clipboard {
  public:
    // Connects to `display_name` (empty: $DISPLAY). std::runtime_error when the display or the
    // XFixes extension cannot be used.
    explicit X11Clipboard(
        const std::string& display_name = {},
        std::chrono::milliseconds conversion_timeout = clipboard_conversion_timeout);
    ~X11Clipboard();
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    // The clipboard text: our own from memory while we own the selection, else the owner's
    // UTF8_STRING (asked again only after the owner changed). Nothing when there is no owner,
    // no text target, no answer in time, text that is not UTF-8 or above the size limit.
    std::optional<std::string> read_clipboard_text();

    // Takes the selection with this text. std::runtime_error "Clipboard text is not valid
    // UTF-8." or when the selection could not be taken; std::length_error "Clipboard text is too
    // large.".
    void write_clipboard_text(const std::string& text);

    // ConvertSelection requests sent so far (each one is traffic to the owner).
    std::uint64_t conversion_requests() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brenmarlow::client
