// The viewer end to end: the project's relay on loopback, a host sharing one private X display
// of colour blocks, and the viewer program showing it on a second private X display.

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/client/input/injection/x_event_recorder.h"
#include "tests/client/viewer/e2e/viewer_screen.h"
#include "tests/server/relay_test_support.h"
#include "tests/support/program_process.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/xvfb.h"

namespace brenmarlow::client {
namespace {

using namespace std::chrono_literals;

// Four blocks of 160x120 on a 320x240 screen: red, green / blue, white.
constexpr Rgb block_colours[4] = {{230, 30, 30}, {30, 200, 40}, {40, 60, 220}, {240, 240, 240}};

// Fills the root window's four quadrants with block_colours, packed as red<<16 | green<<8 | blue;
// the red block (230, 30, 30) becomes 0xE61E1E.
void draw_blocks(const std::string& display) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(connection), 0);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_gcontext_t gc = xcb_generate_id(connection);
    xcb_create_gc(connection, gc, screen->root, 0, nullptr);
    for (int i = 0; i < 4; ++i) {
        const Rgb c = block_colours[i];
        const std::uint32_t pixel = static_cast<std::uint32_t>((c.r << 16) | (c.g << 8) | c.b);
        xcb_change_gc(connection, gc, XCB_GC_FOREGROUND, &pixel);
        // Block i sits at column i % 2 and row i / 2, so block 3 (white) starts at (160, 120).
        const xcb_rectangle_t block{static_cast<std::int16_t>((i % 2) * 160),
                                    static_cast<std::int16_t>((i / 2) * 120), 160, 120};
        xcb_poly_fill_rectangle(connection, screen->root, gc, 1, &block);
    }
    xcb_free_gc(connection, gc);
    // Waiting for a reply makes sure the fills are drawn before the connection closes and the host
    // starts capturing.
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    xcb_disconnect(connection);
}

// A binary PPM of a screen rectangle, for `make demo-viewer`.
void save_screenshot(const std::string& display, int x, int y, int width, int height,
                     const std::string& path) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(connection), 0);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        connection,
        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root,
                      static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                      static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0U),
        nullptr);
    ASSERT_NE(reply, nullptr);
    const std::uint8_t* data = xcb_get_image_data(reply);
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    // Reads 4 bytes per pixel with blue first, the same layout pixel_at assumes, and writes them
    // out as R, G, B.
    for (int i = 0; i < width * height; ++i) {
        const char rgb[3] = {static_cast<char>(data[i * 4 + 2]), static_cast<char>(data[i * 4 + 1]),
                             static_cast<char>(data[i * 4])};
        out.write(rgb, 3);
    }
    free(reply);
    xcb_disconnect(connection);
}

// Runs the program against the given display, waits for it to exit and returns its standard
// output.
std::string run_on(const std::string& display, const std::string& program,
                   const std::vector<std::string>& arguments) {
    test_support::ProgramProcess process(program, arguments, {"DISPLAY=" + display});
    process.wait_exit();
    return process.out();
}

// The order matters: the host display is drawn, and the relay and host are running before the
// viewer starts. The viewer must be granted input and receive frames before anything on its screen
// is checked.
TEST(ViewerEndToEnd, ShowsTheHostAndCarriesKeysClipboardAndFiles) {
    // The host's 320x240 screen matches the block layout that draw_blocks and the centre checks
    // use.
    test_support::Xvfb host_display("320x240x24");
    test_support::Xvfb viewer_display("1600x900x24");
    test_support::TemporaryDirectory receive;
    draw_blocks(host_display.display());
    server::testing::RunningRelay relay(server::testing::loopback_relay_options());
    const std::string server = "127.0.0.1:" + std::to_string(relay.port());
    // The grant policy accepts the input request the viewer makes on start, and files pasted from
    // the viewer land in the receive folder.
    test_support::ProgramProcess host(
        BRENMARLOW_CLIENT_PROGRAM,
        {"--mode", "host", "--device", "e2e-host", "--server", server, "--capture-fps", "10",
         "--input-request-policy", "grant", "--receive-dir", receive.path()},
        {"DISPLAY=" + host_display.display(), "ASAN_OPTIONS=detect_leaks=0"});
    // The viewer only starts once the host reports it is streaming.
    ASSERT_TRUE(host.wait_for_stdout("host streaming device=")) << host.err();
    test_support::ProgramProcess viewer(
        BRENMARLOW_CLIENT_PROGRAM,
        {"--mode", "viewer", "--device", "e2e-viewer", "--target", "e2e-host", "--server", server,
         "--request-input-on-start"},
        {"DISPLAY=" + viewer_display.display(), "ASAN_OPTIONS=detect_leaks=0",
         "QT_QPA_PLATFORM=xcb"});
    ASSERT_TRUE(viewer.wait_for_stdout("remote input granted")) << viewer.out() << viewer.err();
    ASSERT_TRUE(viewer.wait_for_stdout("frames_received=")) << viewer.out() << viewer.err();
    // The 320x240 picture letterboxed into the client area; each block's centre must match.
    bool matched = false;
    std::optional<Geometry> window;
    // Up to 50 tries 100 ms apart, which gives the window about five seconds to appear and show
    // the picture.
    for (int attempt = 0; attempt < 50 && !matched; ++attempt) {
        std::this_thread::sleep_for(100ms);
        window = window_geometry(viewer_display.display(), "e2e-host");
        if (!window) continue;
        // For example, an 800x700 client area gives scale min(2.5, 2.92) = 2.5, an 800x600 picture
        // and a top margin of (700 - 600) / 2 = 50. Block 3's centre then lies 600 px right of
        // drawn_left and 450 px below drawn_top.
        const double scale = std::min(window->width / 320.0, window->height / 240.0);
        const int drawn_left = window->x + static_cast<int>((window->width - 320 * scale) / 2);
        const int drawn_top = window->y + static_cast<int>((window->height - 240 * scale) / 2);
        matched = true;
        for (int i = 0; i < 4 && matched; ++i) {
            const int cx = drawn_left + static_cast<int>(((i % 2) * 160 + 80) * scale);
            const int cy = drawn_top + static_cast<int>(((i / 2) * 120 + 60) * scale);
            const std::optional<Rgb> seen = pixel_at(viewer_display.display(), cx, cy);
            matched = seen && close_to(*seen, block_colours[i]);
        }
    }
    EXPECT_TRUE(matched) << viewer.out() << viewer.err();
    // The screenshot is written only when the variable is set and a window geometry was found.
    if (const char* path = std::getenv("BRENMARLOW_VIEWER_SCREENSHOT"); path != nullptr && window) {
        save_screenshot(viewer_display.display(), window->x, window->y, window->width,
                        window->height, path);
    }

    // Keys are recorded by a window that covers the host's screen from here on.
    XEventRecorder recorder(host_display.display());
    // The first line of xdotool's output is taken as the viewer window's id.
    const std::string window_ids =
        run_on(viewer_display.display(), "/usr/bin/xdotool", {"search", "--name", "e2e-host"});
    const std::string id = window_ids.substr(0, window_ids.find('\n'));
    ASSERT_FALSE(id.empty());

    // A key typed into the viewer window reaches the host's display as the same key.
    std::optional<RecordedXEvent> pressed;
    // Each of up to 10 tries focuses the viewer window again, types "a" and waits one second for
    // the host's display to see a key press.
    for (int attempt = 0; attempt < 10 && !pressed; ++attempt) {
        run_on(viewer_display.display(), "/usr/bin/xdotool", {"windowfocus", "--sync", id});
        run_on(viewer_display.display(), "/usr/bin/xdotool", {"key", "a"});
        pressed = recorder.next(std::chrono::milliseconds(1000));
    }
    ASSERT_TRUE(pressed) << viewer.err() << host.err();
    EXPECT_EQ(pressed->type, XCB_KEY_PRESS);
    EXPECT_EQ(pressed->detail, 38);  // the "a" key

    // Text copied on the host shows up in the viewer's clipboard.
    const std::string text_file = receive.path() + "/../clip-" + std::to_string(::getpid());
    // The file name carries the process id; the file is removed when the test ends.
    std::ofstream(text_file) << "from the host";
    // With -quiet, xclip stays in the foreground and owns the host's clipboard for as long as
    // host_owner runs.
    test_support::ProgramProcess host_owner("/usr/bin/xclip",
                                            {"-quiet", "-selection", "clipboard", "-i", text_file},
                                            {"DISPLAY=" + host_display.display()});
    bool crossed = false;
    // The viewer's clipboard is polled every 250 ms for up to about ten seconds.
    for (int attempt = 0; attempt < 40 && !crossed; ++attempt) {
        std::this_thread::sleep_for(250ms);
        crossed = run_on(viewer_display.display(), "/usr/bin/xclip",
                         {"-o", "-selection", "clipboard"}) == "from the host";
    }
    EXPECT_TRUE(crossed) << viewer.err() << host.err();

    // A file URL on the viewer's clipboard pasted with Ctrl+V lands in the host's folder.
    test_support::TemporaryDirectory outbox;
    const std::string sent = outbox.path() + "/pasted.txt";
    std::ofstream(sent) << "pasted bytes";
    const std::string uri_file = outbox.path() + "/uris";
    std::ofstream(uri_file) << "file://" << sent << "\n";
    // xclip offers the list as text/uri-list on the viewer's clipboard while viewer_owner runs.
    test_support::ProgramProcess viewer_owner(
        "/usr/bin/xclip",
        {"-quiet", "-selection", "clipboard", "-t", "text/uri-list", "-i", uri_file},
        {"DISPLAY=" + viewer_display.display()});
    bool landed = false;
    for (int attempt = 0; attempt < 40 && !landed; ++attempt) {
        // Ctrl+V is sent on tries 0, 8, 16, 24 and 32, about every two seconds, while the receive
        // folder is checked every 250 ms.
        if (attempt % 8 == 0) {
            run_on(viewer_display.display(), "/usr/bin/xdotool", {"windowfocus", "--sync", id});
            run_on(viewer_display.display(), "/usr/bin/xdotool", {"key", "ctrl+v"});
        }
        std::this_thread::sleep_for(250ms);
        // The file must arrive under its own name in the host's receive folder, and its first line
        // must match.
        std::ifstream in(receive.path() + "/pasted.txt");
        std::string content;
        std::getline(in, content);
        landed = content == "pasted bytes";
    }
    EXPECT_TRUE(landed) << viewer.out() << viewer.err() << host.err();
    std::remove(text_file.c_str());
}

}  // namespace
}  // namespace brenmarlow::client
