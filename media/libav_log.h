#pragma once
// libavcodec and the encoders it wraps (libx264's statistics on close, the NVIDIA loader's
// "Cannot load libcuda.so.1" while a GPU path is tried) write to stderr on their own. Routed
// here, their errors keep reaching stderr with the client's prefix, and everything else only
// when the caller asks for the verbose log. Errors inside a LibavProbeScope belong to an attempt
// whose failure the caller reports itself (a missing GPU), so they count as verbose too.
//
// Threading: route_libav_log once at start-up; the callback runs on any libav thread. A probe
// scope covers only the thread that made it.

#include <string>
#include <string_view>

namespace brenmarlow::client {

void route_libav_log(bool verbose);

class LibavProbeScope {
  public:
    LibavProbeScope();
    ~LibavProbeScope();
    LibavProbeScope(const LibavProbeScope&) = delete;
    LibavProbeScope& operator=(const LibavProbeScope&) = delete;

  private:
    bool outer_;
};

// The routing decision and the line as written, for one message at libav level `level`
// (AV_LOG_*): empty when it is not to be written.
std::string routed_libav_line(int level, std::string_view text, bool verbose, bool probing);

}  // namespace brenmarlow::client
