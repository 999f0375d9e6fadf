#pragma once
// The one video policy (codec, FPS, quality preset) of the wall and its fullscreen monitors: the
// status-line labels, the policy text a fullscreen viewer reads from its policy file, and the
// writers of those files. A file is written to a temporary name in its folder and renamed over
// the old one, so a viewer polling it never reads half a policy. UI thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "launcher/launcher_records.h"
#include "launcher/ui/launcher_window.h"

namespace brenmarlow::launcher {

// Exact lower-case texts only: "hevc"/"h265", "h264", "jpeg"; anything else is automatic.
std::u16string codec_label(std::string_view codec);
std::u16string bitrate_label(std::int32_t kbps);
std::u16string preset_label(const VideoQualityPreset& preset);

// Throws std::invalid_argument from the encoder for an FPS above 60.
std::string viewer_stream_policy_text(std::string_view target_id, std::string_view viewer_id,
                                      std::string_view codec, std::int32_t fps,
                                      const VideoQualityPreset& preset);
// Throws std::runtime_error "Could not write fullscreen viewer stream policy." when the file
// cannot be written.
void write_viewer_stream_policy(const std::filesystem::path& path, std::string_view target_id,
                                std::u16string_view viewer_id, std::string_view codec,
                                std::int32_t fps, const VideoQualityPreset& preset);
// Rewrites the policy file of every running fullscreen monitor; the number written.
std::int32_t write_monitor_stream_policies(LauncherWindow& window, std::string_view codec,
                                           std::int32_t fps, const VideoQualityPreset& preset);

}  // namespace brenmarlow::launcher
