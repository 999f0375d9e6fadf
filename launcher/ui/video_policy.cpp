/*
 * Supplies the status-line labels for codec, bitrate and preset, and writes the policy file each
 * fullscreen viewer reads. write_monitor_stream_policies picks the slots with a running monitor
 * and calls write_viewer_stream_policy for each. That function creates the folder, builds the text
 * with viewer_stream_policy_text and hands it to replace_file. Every write failure ends in a
 * std::runtime_error.
 */
#include "launcher/ui/video_policy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "launcher/launcher_files.h"
#include "launcher/text_utilities.h"
#include "protocol/control.h"
#include "protocol/video_codec.h"

namespace brenmarlow::launcher {
namespace {

// Each byte becomes one UTF-16 unit, which suits the ASCII digits and unit names built in this
// file.
std::u16string ascii_wide(std::string_view text) { return {text.begin(), text.end()}; }

[[noreturn]] void policy_write_failed() {
    throw std::runtime_error("Could not write fullscreen viewer stream policy.");
}

// Writes the bytes to a fresh file beside `path` and renames it over `path`.
void replace_file(const std::filesystem::path& path, std::string_view bytes) {
    // The temporary file sits in the target's own folder, "." when the path has none, so the final
    // rename stays within one directory.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    // For "cfg/policy.txt" the template is "cfg/.policy.txt.XXXXXX". mkostemp rewrites the X's in
    // place, which is why a writable string is used, and O_CLOEXEC keeps the descriptor out of
    // child processes.
    std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        policy_write_failed();
    }
    bool written = true;
    std::size_t offset = 0;
    // Short writes continue from the offset and EINTR retries. A zero count or any other error
    // stops the loop as a failure.
    while (offset < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + offset, bytes.size() - offset);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            written = false;
            break;
        }
        offset += static_cast<std::size_t>(count);
    }
    // close always runs, even after a failed write, and its error also counts as a failure.
    written = ::close(fd) == 0 && written;
    // On any failure the temporary file is removed, so no stray hidden file remains beside the
    // policy.
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        policy_write_failed();
    }
}

}  // namespace

std::u16string codec_label(std::string_view codec) {
    if (codec == "hevc" || codec == "h265") {
        return u"H.265 / HEVC";
    }
    if (codec == "h264") {
        return u"H.264";
    }
    if (codec == "jpeg") {
        return u"JPEG";
    }
    return u"自动 / Auto";
}

// 2000 gives "2 Mbps", 800 gives "800 kbps", and 2500 gives "2.5 Mbps" through the one-decimal
// branch.
std::u16string bitrate_label(std::int32_t kbps) {
    if (kbps >= 1000 && kbps % 1000 == 0) {
        return ascii_wide(std::to_string(kbps / 1000) + " Mbps");
    }
    if (kbps < 1000) {
        return ascii_wide(std::to_string(kbps) + " kbps");
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f Mbps", kbps / 1000.0);
    return ascii_wide(text);
}

std::u16string preset_label(const VideoQualityPreset& preset) {
    return preset.label + u" / " + bitrate_label(preset.video_bitrate_kbps);
}

std::string viewer_stream_policy_text(std::string_view target_id, std::string_view viewer_id,
                                      std::string_view codec, std::int32_t fps,
                                      const VideoQualityPreset& preset) {
    // A codec the protocol parses goes into a stream-control message. Any other text, empty
    // included, uses the policy encoder, which is passed no codec.
    if (const auto parsed = protocol::parse_video_codec(codec)) {
        return protocol::encode_stream_control("video_policy", target_id, viewer_id, *parsed, fps,
                                               preset.jpeg_quality, preset.video_bitrate_kbps, "");
    }
    return protocol::encode_stream_policy("video_policy", target_id, viewer_id, fps,
                                          preset.jpeg_quality, preset.video_bitrate_kbps, "");
}

void write_viewer_stream_policy(const std::filesystem::path& path, std::string_view target_id,
                                std::u16string_view viewer_id, std::string_view codec,
                                std::int32_t fps, const VideoQualityPreset& preset) {
    if (path.has_parent_path()) {
        // A directory error is ignored here; if the folder is really missing, mkostemp fails and
        // the write throws.
        std::error_code ignored;
        std::filesystem::create_directories(path.parent_path(), ignored);
    }
    const std::string text =
        viewer_stream_policy_text(target_id, wide_to_utf8(viewer_id), codec, fps, preset);
    replace_file(path, text);
}

std::int32_t write_monitor_stream_policies(LauncherWindow& window, std::string_view codec,
                                           std::int32_t fps, const VideoQualityPreset& preset) {
    std::int32_t written = 0;
    // Slots without a monitor target or without a running monitor process are skipped and not
    // counted.
    for (std::size_t slot = 0; slot < static_cast<std::size_t>(screen_wall_slot_count); ++slot) {
        if (window.wall.slot_records[slot].monitor.target.empty()) {
            continue;
        }
        OwnedProcess* process = window.wall.slot_records[slot].monitor.process.get();
        if (process == nullptr || !process->is_running("fullscreen viewer policy update")) {
            continue;
        }
        // A running monitor without viewer id or policy path throws and stops the loop, so files
        // written for earlier slots stay written.
        if (window.wall.slot_records[slot].monitor.viewer_id.empty() ||
            window.wall.slot_records[slot].monitor.policy_path.empty()) {
            throw std::runtime_error(
                "Fullscreen viewer process state is missing its fixed identity or policy path.");
        }
        write_viewer_stream_policy(
            std::filesystem::path(wide_to_utf8(window.wall.slot_records[slot].monitor.policy_path)),
            wide_to_utf8(window.wall.slot_records[slot].monitor.target),
            window.wall.slot_records[slot].monitor.viewer_id, codec, fps, preset);
        ++written;
    }
    return written;
}

}  // namespace brenmarlow::launcher
