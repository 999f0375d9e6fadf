// The whole system on one machine, as the README's walk-through runs it, with the real programs
// on two private displays in a throwaway root and a network of the test's own: the local account
// service (from a folder made at build time, whose release values the console and the agent
// service here were built with), a relay that requires its leases, the console registering an
// account and writing an agent setup, the setup run as root under the plain service manager, the
// pairing code read off the agent's screen and approved in the console's devices window, and the
// agent's screen on the console's wall: the tile's picture must show the agent display's picture.
// Every window is driven with X input (xdotool) at the places the product's own layout gives.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QImage>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account/http/release_config.h"
#include "agent_package/build_flavor_manifest.h"
#include "launcher/build_flavor.h"
#include "launcher/ui/fake_window_port.h"
#include "launcher/ui/launcher_window.h"
#include "launcher/ui/paint_rules.h"
#include "launcher/ui/tile_geometry.h"
#include "launcher/ui/window_geometry.h"
#include "platform/service_manager.h"
#include "tests/support/agent_runtime_fixture.h"
#include "tests/support/fake_logind.h"
#include "tests/support/network_namespace.h"
#include "tests/support/program_process.h"
#include "tests/support/test_support.h"
#include "tests/support/throwaway_root.h"
#include "tests/support/x_root_screenshot.h"
#include "tests/support/x_window_driver.h"
#include "tests/support/xvfb_display.h"

namespace brenmarlow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::LayoutRect;
using test_support::ProgramProcess;

// The session user of the agent PC.
constexpr uid_t agent_session_uid = 65534;

constexpr int console_width = 1920;
constexpr int console_height = 1080;
constexpr int status_line_height = 24;  // the console's status bar below its canvas
constexpr int agent_width = 640;
constexpr int agent_height = 480;
constexpr char agent_unit[] = "brenmarlow-agent.service";
constexpr char console_title[] = "Brenmarlow群控台";
// The agent display's picture: four quadrants, far apart in colour so that a lossy stream and a
// scaled tile still tell them apart.
constexpr std::array<std::uint32_t, 4> quadrant_colours{0xD02020, 0x20B040, 0x2040D0, 0xE0D020};
// Largest per-channel difference between the agent's pixels and the tile's at the same place.
constexpr int colour_tolerance = 40;

// Polls `done` every 50 ms until it holds or `limit` passes; whether it held.
template <typename Condition>
bool eventually(Condition done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The agent's screen: a root window background of the four quadrants.
void paint_agent_screen(const std::string& display) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(connection), 0);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_pixmap_t pixmap = xcb_generate_id(connection);
    xcb_create_pixmap(connection, screen->root_depth, pixmap, screen->root, agent_width,
                      agent_height);
    const xcb_gcontext_t gc = xcb_generate_id(connection);
    xcb_create_gc(connection, gc, pixmap, 0, nullptr);
    for (std::size_t quadrant = 0; quadrant < quadrant_colours.size(); ++quadrant) {
        const std::uint32_t colour = quadrant_colours[quadrant];
        xcb_change_gc(connection, gc, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t area{static_cast<std::int16_t>(quadrant % 2 * agent_width / 2),
                                   static_cast<std::int16_t>(quadrant / 2 * agent_height / 2),
                                   agent_width / 2, agent_height / 2};
        xcb_poly_fill_rectangle(connection, pixmap, gc, 1, &area);
    }
    xcb_change_window_attributes(connection, screen->root, XCB_CW_BACK_PIXMAP, &pixmap);
    xcb_clear_area(connection, 0, screen->root, 0, 0, 0, 0);
    xcb_free_gc(connection, gc);
    xcb_free_pixmap(connection, pixmap);
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    xcb_disconnect(connection);
}

LayoutRect centre_of(const LayoutRect& r) { return {r.x + r.width / 2, r.y + r.height / 2, 0, 0}; }

// The console's layout as the product computes it for its maximised window on the test screen.
struct ConsoleLayout {
    LayoutRect account_button, settings_button, agent_setup_button, settings_close;
    std::optional<LayoutRect> first_tile_picture;
};

ConsoleLayout console_layout() {
    launcher::LauncherWindow window;
    window.context.flavor = launcher::BuildFlavor::control;
    launcher::FakeWindowPort port;
    port.client = LayoutRect{0, 0, console_width, console_height - status_line_height};
    window.port = &port;
    ConsoleLayout layout;
    const launcher::DeviceSidebarLayout side = launcher::layout_device_sidebar(window);
    layout.account_button = centre_of(side.title);
    layout.settings_button = centre_of(side.settings_button);
    window.settings_panel_open = true;
    layout.agent_setup_button =
        centre_of(launcher::layout_connection_settings_panel(window).agent_setup);
    layout.settings_close = centre_of(launcher::connection_settings_close_rect(window));
    window.settings_panel_open = false;
    window.devices.visible_tile_count = 1;
    window.wall.visible_slot_order[0] = 0;
    window.wall.slot_records[0].device_id = "device";
    for (const launcher::ScreenWallPageCell& cell : launcher::screen_wall_page_cells(window)) {
        const launcher::ScreenWallTileGeometry g =
            launcher::layout_screen_wall_tile(window, cell.cell, cell.slot);
        layout.first_tile_picture =
            launcher::tile_frame_destination(g.picture, agent_width, agent_height);
        break;
    }
    window.port = nullptr;
    return layout;
}

// Empty when the tile's picture shows the agent's screen at the middle of each quadrant; else
// what differs.
std::string tile_difference(const QImage& wall, const LayoutRect& picture, const QImage& agent) {
    std::ostringstream wrong;
    for (const auto& [fx, fy] : {std::pair{1, 1}, {3, 1}, {1, 3}, {3, 3}}) {
        const test_support::MeanColour want = test_support::mean_colour_around(
            agent, agent.width() * fx / 4, agent.height() * fy / 4);
        const test_support::MeanColour got = test_support::mean_colour_around(
            wall, picture.x + picture.width * fx / 4, picture.y + picture.height * fy / 4);
        const int distance = std::max(
            {std::abs(want.r - got.r), std::abs(want.g - got.g), std::abs(want.b - got.b)});
        if (distance > colour_tolerance) {
            wrong << "at " << fx << "/4," << fy << "/4 the agent shows " << want.r << "," << want.g
                  << "," << want.b << " and the tile " << got.r << "," << got.g << "," << got.b
                  << "\n";
        }
    }
    return wrong.str();
}

std::string keep_screenshot(const QImage& image, const std::string& name) {
    const char* chosen = std::getenv("BRENMARLOW_SCREENSHOT_DIR");
    const fs::path folder = chosen != nullptr && *chosen != '\0' ? chosen : SCREENSHOT_ARTIFACT_DIR;
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    const fs::path path = folder / (name + ".png");
    return image.save(QString::fromStdString(path.string())) ? path.string() : "(not saved)";
}

// Every visible top-level window titled `title` on `display`.
std::vector<std::string> windows_titled(const std::string& display, const std::string& title) {
    std::vector<std::string> found;
    std::istringstream ids(
        test_support::xdotool(display, {"search", "--onlyvisible", "--name", "^" + title + "$"}));
    for (std::string id; std::getline(ids, id);) {
        if (!id.empty() &&
            test_support::is_top_level(display, static_cast<xcb_window_t>(std::stoul(id))))
            found.push_back(id);
    }
    return found;
}

// A window other than `except` titled `title`, waited for; "" when none came.
std::string wait_for_other_window(const std::string& display, const std::string& title,
                                  const std::string& except) {
    std::string found;
    eventually(
        [&] {
            for (const std::string& id : windows_titled(display, title)) {
                if (id != except) found = id;
            }
            return !found.empty();
        },
        20s);
    return found;
}

// Gives `window` the keyboard and sends `keys` (xdotool key names) to it.
void press_keys(const std::string& display, const std::string& window,
                const std::vector<std::string>& keys) {
    test_support::xdotool(display, {"windowfocus", "--sync", window});
    std::vector<std::string> arguments{"key", "--clearmodifiers"};
    arguments.insert(arguments.end(), keys.begin(), keys.end());
    test_support::xdotool(display, arguments);
}

// Clicks the line edit at `x`, `y` of `window` and types `text` into it.
void type_into(const std::string& display, const std::string& window, int x, int y,
               const std::string& text) {
    test_support::xdotool(display, {"windowfocus", "--sync", window});
    test_support::click_in_window(display, window, x, y);
    test_support::xdotool(display, {"type", "--delay", "5", text});
}

// The console's runtime folder as a release installs it: the console and the four agent
// programs beside a build flavor manifest for the release whose identity is `release_sha256`.
fs::path install_console(const fs::path& folder, const std::string& release_sha256) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
    const std::map<std::string, std::string> programs{
        {"BrenmarlowControl", RELEASE_CONTROL_BINARY},
        {"BrenmarlowShare", BRENMARLOW_SHARE_BINARY},
        {"BrenmarlowClient", BRENMARLOW_CLIENT_BINARY},
        {"BrenmarlowAgentInstaller", BRENMARLOW_AGENT_INSTALLER_BINARY},
        {"BrenmarlowAgentService", RELEASE_AGENT_SERVICE_BINARY}};
    std::map<std::string, std::string> hashes;
    for (const auto& [name, from] : programs) {
        fs::copy_file(from, folder / name, fs::copy_options::overwrite_existing);
        fs::permissions(folder / name, fs::perms(0755));
        hashes[name] =
            agent_package::sha256_file(agent_package::read_whole_file(folder / name, name));
    }
    std::ofstream(folder / agent_package::build_flavor_manifest_name, std::ios::binary)
        << test_support::build_flavor_manifest_text(hashes, release_sha256);
    return folder / "BrenmarlowControl";
}

std::optional<fs::path> find_file(const fs::path& folder, const std::string& name) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().filename() == name && it->is_regular_file()) return it->path();
    }
    return std::nullopt;
}

// The pairing code in the text a pairing box copies ("配对码: <code>").
std::string pairing_code_in(const std::string& text) {
    const std::string label = "配对码: ";
    const std::size_t at = text.find(label);
    if (at == std::string::npos) return {};
    const std::size_t begin = at + label.size();
    std::size_t end = begin;
    while (end < text.size() && ((text[end] >= 'A' && text[end] <= 'Z') ||
                                 (text[end] >= '2' && text[end] <= '7') || text[end] == '-'))
        ++end;
    return text.substr(begin, end - begin);
}

// The pairing code on the agent's screen: the text of the running pairing box of the agent
// installed in `agent_folder` ("配对码: <code>"), read from the box's memory as root may.
std::string shown_pairing_code(const fs::path& agent_folder) {
    const std::string program = (agent_folder / "BrenmarlowAgentService").string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string command;
        std::getline(std::ifstream(entry.path() / "cmdline", std::ios::binary), command);
        if (command != program + std::string(1, '\0') + "--show-message" + std::string(1, '\0'))
            continue;
        std::ifstream maps(entry.path() / "maps");
        std::ifstream memory(entry.path() / "mem", std::ios::binary);
        for (std::string line; std::getline(maps, line);) {
            std::istringstream fields(line);
            std::string range, permissions;
            fields >> range >> permissions;
            const std::uint64_t begin = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
            const std::uint64_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
            // The heap's mappings; the sanitizer's reserved shadow is far larger.
            if (permissions.substr(0, 2) != "rw" || end - begin > (std::uint64_t{1} << 28))
                continue;
            std::string bytes(end - begin, '\0');
            memory.clear();
            memory.seekg(static_cast<std::streamoff>(begin));
            memory.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(memory.gcount(), 0)));
            if (const std::string code = pairing_code_in(bytes); !code.empty()) return code;
        }
    }
    return {};
}

void whole_system_runs_end_to_end() {
    // Each step's time since the start, for a run that takes longer than it should.
    const auto started = std::chrono::steady_clock::now();
    const auto reached = [&](const char* step) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
        std::printf("%s after %lld ms\n", step, static_cast<long long>(ms));
        std::fflush(stdout);
    };
    test_support::XvfbDisplay console_display(std::to_string(console_width) + "x" +
                                              std::to_string(console_height) + "x24");
    test_support::XvfbDisplay agent_display(std::to_string(agent_width) + "x" +
                                            std::to_string(agent_height) + "x24");
    paint_agent_screen(agent_display.name());
    test_support::ThrowawayRoot root;
    test_support::FakeLogind logind;
    logind.set_active_session(
        test_support::FakeLogind::Session{"c1", agent_session_uid, agent_display.name(), 0, ""});

    // The account service from a copy of the folder the programs were built for.
    const fs::path service_folder = root.root() / "local-account";
    fs::copy(LOCAL_ACCOUNT_FOLDER, service_folder, fs::copy_options::recursive);
    fs::permissions(service_folder, fs::perms(0700));
    ProgramProcess service(LOCAL_ACCOUNT_BINARY, {"--data-dir", service_folder.string()},
                           {"NO_PROXY=*"});
    ASSERT_TRUE(service.wait_for_stdout("ready origin=https://127.0.0.1:38590 "))
        << service.out() << service.err();
    reached("service ready");
    const account::ReleaseConfig release =
        account::load_release_config((service_folder / "release.conf").string(), true);

    // The relay, with the lease keys of the fragment the service wrote.
    const std::string token_file =
        root.write_file(root.root() / "relay.token", "whole-system-relay\n", 0600).string();
    ProgramProcess relay(
        BRENMARLOW_SERVER_BINARY,
        {"--config", (service_folder / "relay.conf").string(), "--listen",
         release.central_relay_endpoint, "--token-file", token_file, "--no-discovery",
         "--lease-required", "--first-frame-timeout-ms", "30000"});
    ASSERT_TRUE(relay.wait_for_stdout("listening on " + release.central_relay_endpoint))
        << relay.out() << relay.err();

    reached("relay listening");
    // The console signs in by registering a new account.
    const fs::path console_run = root.root() / "console-run";
    fs::create_directories(console_run);
    fs::permissions(console_run, fs::perms(0700));
    std::vector<std::string> console_environment = root.environment();
    for (const std::string& entry :
         {"DISPLAY=" + console_display.name(), std::string("QT_QPA_PLATFORM=xcb"),
          "XDG_RUNTIME_DIR=" + console_run.string(), std::string("NO_PROXY=*"),
          // Qt's libraries keep what they allocate until exit.
          std::string("ASAN_OPTIONS=detect_leaks=0")})
        console_environment.push_back(entry);
    ProgramProcess console(
        install_console(root.root() / "console", account::release_config_sha256(release)).string(),
        {}, console_environment);
    const std::string& screen = console_display.name();
    // The console's screen as it is now, kept for a failure's message.
    const auto console_shot = [&](const std::string& name) {
        return "console screen kept as " +
               keep_screenshot(test_support::grab_x_root_window(screen), "whole-system-" + name) +
               "\n";
    };
    const std::string login = test_support::wait_for_window(screen, "Brenmarlow 登录");
    ASSERT_FALSE(login.empty()) << console.err();
    type_into(screen, login, 140 + 141, 104 + 14, "operator");
    type_into(screen, login, 140 + 141, 146 + 14, "correct horse battery");
    test_support::click_in_window(screen, login, 158 + 69, 282 + 16);  // "注册新账号"
    const std::string main = test_support::wait_for_window(screen, console_title, 60s);
    ASSERT_FALSE(main.empty()) << console.err() << service.err();

    reached("console signed in");
    // Its settings panel writes the agent setup; the box that says so is closed.
    const ConsoleLayout layout = console_layout();
    ASSERT_TRUE(layout.first_tile_picture);
    test_support::click_in_window(screen, main, layout.settings_button.x, layout.settings_button.y);
    test_support::click_in_window(screen, main, layout.agent_setup_button.x,
                                  layout.agent_setup_button.y);
    std::optional<fs::path> setup;
    ASSERT_TRUE(eventually([&] {
        setup = find_file(root.user_data(), "BrenmarlowAgentSetup");
        return setup.has_value();
    })) << console.err();
    // The signed-in account's own folder keeps what the console writes for it.
    EXPECT_EQ(*setup->lexically_relative(root.user_data()).begin(), "accounts") << *setup;
    const std::string written = wait_for_other_window(screen, console_title, main);
    ASSERT_FALSE(written.empty()) << console_shot("setup") << console.err();
    press_keys(screen, written, {"Return"});
    test_support::click_in_window(screen, main, layout.settings_close.x, layout.settings_close.y);

    reached("setup written");
    // The setup installs the agent as root under the plain service manager.
    std::vector<std::string> machine_environment = root.environment();
    for (const std::string& entry :
         {"DBUS_SYSTEM_BUS_ADDRESS=" + logind.address(),
          "BRENMARLOW_AGENT_GID=" + std::to_string(agent_session_uid), std::string("NO_PROXY=*"),
          // The health waits of 20 s and 5 s become 10 s and 2.5 s.
          std::string("BRENMARLOW_TEST_TIME_SCALE=2")})
        machine_environment.push_back(entry);
    const auto manager = platform::make_plain_service_manager(root.program_data() / "services");
    struct StopAgent {
        platform::ServiceManager& manager;
        ~StopAgent() {
            try {
                if (const pid_t pid = manager.query_status(agent_unit).main_pid; pid > 0)
                    ::kill(pid, SIGKILL);
            } catch (...) {
            }
        }
    } stop_agent{*manager};
    {
        ProgramProcess installer(setup->string(), {}, machine_environment);
        ASSERT_EQ(installer.wait_exit(test_support::setup_program_limit), 0) << installer.err();
    }
    reached("agent installed");
    const std::string device =
        test_support::file_bytes(root.program_data() / "Identity" / "device-id").substr(0, 36);

    // The operator reads the code off the agent's screen. Its box draws the text itself, so the
    // test reads it where the box keeps it.
    const std::string agent_box =
        // Its title in ASCII only: a box started without a locale names itself in Latin-1 too.
        test_support::wait_for_window(agent_display.name(), "Brenmarlow.* / Brenmarlow pairing",
                                      60s);
    service.read_available();
    ASSERT_FALSE(agent_box.empty())
        << test_support::file_bytes(root.program_data() / "Logs" / "agent-service.log")
        << service.err();
    const std::string code = shown_pairing_code(root.program_data() / "Agent");
    ASSERT_FALSE(code.empty());
    press_keys(agent_display.name(), agent_box, {"Return"});

    reached("pairing code read");
    // The operator approves it in the devices window.
    test_support::click_in_window(screen, main, layout.account_button.x, layout.account_button.y);
    const std::string devices = test_support::wait_for_window(screen, "Brenmarlow 账号与设备");
    ASSERT_FALSE(devices.empty()) << console_shot("devices") << console.err();
    type_into(screen, devices, 408 + 99, 360 + 15, code);
    test_support::click_in_window(screen, devices, 618 + 57, 360 + 15);  // "检查并配对"
    const std::string confirm = test_support::wait_for_window(screen, "Brenmarlow 配对确认");
    ASSERT_FALSE(confirm.empty()) << console_shot("confirm") << console.err() << service.err();
    press_keys(screen, confirm, {"y"});
    const std::string registered = "registered role=host device=" + device;
    ASSERT_TRUE(relay.wait_for_output([&](const std::string& out, const std::string&) {
        return out.find(registered) != std::string::npos;
    })) << relay.out()
        << service.err();
    reached("agent hosting");
    test_support::click_in_window(screen, devices, 594 + 69, 462 + 16);  // "关闭"

    // The wall shows the agent's screen in its tile, the same in two grabs in a row.
    const QImage agent_picture = test_support::grab_x_root_window(agent_display.name());
    QImage wall;
    std::string wrong = "no grab";
    int right_in_a_row = 0;
    eventually(
        [&] {
            wall = test_support::grab_x_root_window(screen);
            wrong = tile_difference(wall, *layout.first_tile_picture, agent_picture);
            right_in_a_row = wrong.empty() ? right_in_a_row + 1 : 0;
            return right_in_a_row >= 2;
        },
        60s);
    // Kept whatever the outcome, as the wall screenshot suites keep theirs.
    const std::string kept = keep_screenshot(wall, "whole-system-wall");
    std::printf("wall kept as %s\n", kept.c_str());
    EXPECT_EQ(right_in_a_row, 2) << wrong << "wall kept as " << kept << "\n" << console.err();
}

TEST(WholeSystemProgram, ConsoleSetupPairsAnAgentWhoseScreenShowsOnTheWall) {
    if (::geteuid() != 0) GTEST_SKIP() << "the setup installs a machine service";
    // The installed agent service reads this machine-wide file over its compiled-in values.
    if (fs::exists("/etc/brenmarlow/release.conf"))
        GTEST_SKIP() << "/etc/brenmarlow/release.conf would replace the release under test";
    RUN_IN_NETWORK_NAMESPACE([] { whole_system_runs_end_to_end(); });
}

}  // namespace
}  // namespace brenmarlow
