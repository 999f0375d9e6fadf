#pragma once
// What the viewer's workers may ask of the viewer window. The window (client/viewer/window/)
// implements it; workers call it only inside the session's callback gate. Every member is safe
// from any thread and never blocks on the window's own thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "protocol/media.h"

namespace brenmarlow::client {

class ViewerWindowInterface {
  public:
    virtual ~ViewerWindowInterface() = default;

    // Decodes a JPEG picture and makes it the current frame; true when it became current.
    virtual bool submit_jpeg_frame(std::span<const std::uint8_t> jpeg,
                                   const std::optional<protocol::CursorState>& cursor) = 0;
    // Copies a BGRA picture (rows of `stride` bytes) and makes it the current frame; true when
    // it became current. No cursor leaves the window's remote cursor as it is.
    virtual bool submit_bgra_frame(std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                                   std::span<const std::uint8_t> pixels,
                                   const std::optional<protocol::CursorState>& cursor) = 0;
    // Replaces the status line (UTF-8).
    virtual void set_status(std::string text) = 0;
    // Ends the window's message loop for this session.
    virtual void stop_message_loop() = 0;
};

}  // namespace brenmarlow::client
