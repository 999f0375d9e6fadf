/*
 * Checks the display labels for codecs, bitrates and quality presets, and the key=value text of a
 * viewer stream policy. It checks that writing a policy replaces the whole file and creates its
 * folder. It also checks write_monitor_stream_policies, which rewrites the policy file only for
 * slots whose monitor process reports running. The tests run in a mkdtemp folder with a fake
 * process.
 */
#include "launcher/ui/video_policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace brenmarlow::launcher {
namespace {

// The preset's 5000 kbps appears as "5 Mbps" in its label and as video_bitrate_kbps=5000 in the
// policy text.
const VideoQualityPreset balanced{"balanced", u"均衡 / Balanced", 84, 5000};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// mkdtemp fills in the XXXXXX of the pattern in place, which is why it gets the string's writable
// buffer; the folder is removed with its contents on destruction.
struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "brenmarlow-policy-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
};

// A monitor process whose state the test sets.
struct FakeProcess final : OwnedProcess {
    bool running = true;
    bool fail = false;
    // Throws a runtime_error naming the label when fail is set, so the tests can check that a
    // failing wait reaches the caller.
    bool is_running(std::string_view label) override {
        if (fail) {
            throw std::runtime_error(std::string(label) + " process handle wait failed");
        }
        return running;
    }
};

TEST(VideoPolicy, Labels) {
    // Only exact lowercase names are recognised; "HEVC" and "h.265" fall back to the Auto label.
    for (auto [codec, label] : {std::pair{"hevc", u"H.265 / HEVC"},
                                {"h265", u"H.265 / HEVC"},
                                {"h264", u"H.264"},
                                {"jpeg", u"JPEG"},
                                {"auto", u"自动 / Auto"},
                                {"", u"自动 / Auto"},
                                {"h.265", u"自动 / Auto"},
                                {"HEVC", u"自动 / Auto"}}) {
        EXPECT_EQ(codec_label(codec), label) << codec;
    }
    // Below 1000 kbps the value stays in kbps; from 1000 it shows Mbps, with the decimal only when
    // needed, so 1500 gives 1.5 Mbps and 16000 gives 16 Mbps.
    for (auto [kbps, label] : {std::pair{1000, u"1 Mbps"},
                               {999, u"999 kbps"},
                               {16000, u"16 Mbps"},
                               {1500, u"1.5 Mbps"},
                               {2500, u"2.5 Mbps"},
                               {800, u"800 kbps"}}) {
        EXPECT_EQ(bitrate_label(kbps), label) << kbps;
    }
    EXPECT_EQ(preset_label(balanced), u"均衡 / Balanced / 5 Mbps");
}

TEST(VideoPolicy, TheCodecLineOnlyForANamedCodec) {
    const auto automatic =
        viewer_stream_policy_text("host-1", "viewer-control-001", "auto", 30, balanced);
    // With "auto" no codec line is written, which leaves the codec choice to the receiver.
    EXPECT_EQ(automatic.find("codec="), std::string::npos);
    EXPECT_NE(automatic.find("action=video_policy\n"), std::string::npos);
    EXPECT_NE(automatic.find("host=host-1\n"), std::string::npos);
    EXPECT_NE(automatic.find("viewer=viewer-control-001\n"), std::string::npos);
    EXPECT_NE(automatic.find("capture_fps=30\n"), std::string::npos);
    EXPECT_NE(automatic.find("video_bitrate_kbps=5000\n"), std::string::npos);
    EXPECT_NE(viewer_stream_policy_text("h", "v", "jpeg", 30, balanced).find("codec=jpeg\n"),
              std::string::npos);
    // The policy text maps "h.265" to codec=hevc, even though its label falls back to Auto.
    EXPECT_NE(viewer_stream_policy_text("h", "v", "h.265", 30, balanced).find("codec=hevc\n"),
              std::string::npos);
    // A capture rate of 61 fps is refused with invalid_argument.
    EXPECT_THROW((void)viewer_stream_policy_text("h", "v", "auto", 61, balanced),
                 std::invalid_argument);
}

TEST(VideoPolicy, FileIsReplacedWholeAndFolderMade) {
    TempFolder folder;
    const auto path = folder.path / "generated" / "viewer-policy-001.conf";
    // The "generated" subfolder does not exist yet, so the write must create it.
    write_viewer_stream_policy(path, "host-1", u"viewer-control-001", "jpeg", 20, balanced);
    EXPECT_EQ(read_file(path),
              viewer_stream_policy_text("host-1", "viewer-control-001", "jpeg", 20, balanced));
    write_viewer_stream_policy(path, "host-1", u"viewer-control-001", "auto", 10, balanced);
    EXPECT_EQ(read_file(path).find("codec="), std::string::npos);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                            std::filesystem::directory_iterator{}),
              1);
    // A folder that cannot hold the file.
    std::ofstream(folder.path / "blocker") << "x";
    EXPECT_THROW(write_viewer_stream_policy(folder.path / "blocker" / "p.conf", "h", u"v", "auto",
                                            10, balanced),
                 std::runtime_error);
}

TEST(VideoPolicy, OnlyRunningMonitorsGetTheirFileRewritten) {
    TempFolder folder;
    LauncherWindow window;
    // A window with no monitor processes rewrites nothing and returns 0.
    EXPECT_EQ(write_monitor_stream_policies(window, "auto", 30, balanced), 0);

    // Gives the slot a fake process, target "host-<digit>", a viewer id and the policy path
    // p<slot>.conf; the raw pointer lets the test change the process after the slot takes
    // ownership of it.
    auto add_monitor = [&](std::size_t slot, bool running) {
        auto process = std::make_unique<FakeProcess>();
        process->running = running;
        auto* raw = process.get();
        window.wall.slot_records[slot].monitor.process = std::move(process);
        window.wall.slot_records[slot].monitor.target =
            u"host-" + std::u16string(1, char16_t(u'0' + slot));
        window.wall.slot_records[slot].monitor.viewer_id = u"viewer-control-001";
        window.wall.slot_records[slot].monitor.policy_path =
            (folder.path / ("p" + std::to_string(slot) + ".conf")).u16string();
        return raw;
    };
    add_monitor(1, true);
    add_monitor(3, false);
    FakeProcess* broken = add_monitor(5, true);
    // Slots 1 and 5 are running and slot 3 is not, so 2 files are written and p3.conf never
    // appears.
    EXPECT_EQ(write_monitor_stream_policies(window, "h264", 15, balanced), 2);
    EXPECT_TRUE(std::filesystem::exists(folder.path / "p1.conf"));
    EXPECT_FALSE(std::filesystem::exists(folder.path / "p3.conf"));
    EXPECT_NE(read_file(folder.path / "p1.conf").find("host=host-1\n"), std::string::npos);

    // A running slot with no policy path stops the whole call with this exact error instead of
    // being skipped.
    window.wall.slot_records[5].monitor.policy_path.clear();
    try {
        write_monitor_stream_policies(window, "h264", 15, balanced);
        FAIL() << "an inconsistent slot was written";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "Fullscreen viewer process state is missing its fixed identity or policy "
                     "path.");
    }
    // A failing is_running check also stops the call with a runtime_error.
    broken->fail = true;
    EXPECT_THROW(write_monitor_stream_policies(window, "h264", 15, balanced), std::runtime_error);
}

}  // namespace
}  // namespace brenmarlow::launcher
