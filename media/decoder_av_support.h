#pragma once
// Small helpers every libavcodec decoder path shares: the start-up scope each decoder owns and the
// text of a failed library call.

#include <string>
#include <string_view>

namespace brenmarlow::client {

// libavcodec needs no process or thread start-up, so the scope that every decoder owns has
// nothing to begin or end; it stays so that owners keep one shape whatever the library.
class MediaFoundationStartup {
  public:
    MediaFoundationStartup() = default;
    MediaFoundationStartup(const MediaFoundationStartup&) = delete;
    MediaFoundationStartup& operator=(const MediaFoundationStartup&) = delete;
    ~MediaFoundationStartup() { end(); }

    bool begin(std::string* error);
    void end() noexcept { started_ = false; }
    bool started() const { return started_; }

  private:
    bool started_ = false;
};

// "<step> failed with AVERROR <n> (<text>)", n the negative libav error code in decimal.
std::string FormatAvError(std::string_view step, int averror);

}  // namespace brenmarlow::client
