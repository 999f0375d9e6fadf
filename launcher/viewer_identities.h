#pragma once
// The device ids under which the launcher's own viewers register (screen-wall tiles and
// fullscreen monitors), made unique to one launcher process by a random suffix, and the default
// list of viewers an agent allows. process_viewer_suffix is safe from any thread; the rest is
// pure.

#include <cstdint>
#include <string>
#include <string_view>

namespace brenmarlow::launcher {

// 32 lower-case hex digits of a random (version 4) UUID; std::runtime_error(message) when no
// random bytes can be had.
std::string generate_guid_hex(const std::string& message);

std::u16string wall_viewer_id(std::int32_t slot);     // viewer-wall-001 for slot 0
std::u16string control_viewer_id(std::int32_t slot);  // viewer-control-001 for slot 0
// Made once per process; a failed first attempt is retried by the next call.
const std::u16string& process_viewer_suffix();
std::u16string scoped_wall_viewer_id(std::int32_t slot);     // wall id + "~" + suffix
std::u16string scoped_control_viewer_id(std::int32_t slot);  // control id + "~" + suffix
// "viewer-001, viewer-wall-001, viewer-control-001, ..., viewer-control-100": 201 names.
std::u16string default_allowed_viewers();

}  // namespace brenmarlow::launcher
