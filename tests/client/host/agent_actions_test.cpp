#include "client/host/agent_actions.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/logind.h"
#include "tests/support/agent_group_secret.h"
#include "tests/support/fake_logind.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/xvfb.h"

namespace brenmarlow::client {
namespace {

using namespace std::chrono_literals;

std::string failure_of(std::string_view action, const AgentActionSettings& settings) {
    try {
        run_agent_quick_action(action, settings);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

TEST(AgentFailureDetail, LineBreaksEmptyAndLength) {
    EXPECT_EQ(agent_failure_detail("a\r\nb"), "a  b");
    EXPECT_EQ(agent_failure_detail(""), "Agent command failed without an error detail.");
    EXPECT_EQ(agent_failure_detail(std::string(3000, 'x')), std::string(2048, 'x'));
    EXPECT_EQ(agent_failure_detail(std::string(2048, 'x')), std::string(2048, 'x'));
    std::string two_byte;  // 2-byte characters: 2048 is a boundary
    for (int i = 0; i < 1500; ++i) two_byte += "\xC3\xA9";
    EXPECT_EQ(agent_failure_detail(two_byte), two_byte.substr(0, 2048));
    std::string four_byte = "x";  // 4-byte characters after one byte: cut back to 2045
    for (int i = 0; i < 700; ++i) four_byte += "\xF0\x9F\x98\x80";
    EXPECT_EQ(agent_failure_detail(four_byte), four_byte.substr(0, 2045));
    EXPECT_EQ(linux_error_text(2), "No such file or directory (2)");
}

TEST(AgentQuickAction, UnknownActionsAreRefused) {
    for (const char* action : {"uninstall", "reboot", ""}) {
        try {
            run_agent_quick_action(action);
            ADD_FAILURE() << action;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Unsupported Agent quick action.");
        }
    }
}

// A folder of stub programs standing for the desktops' tools.
class StubPrograms {
  public:
    // The stub writes its pid to the marker file, then stays running.
    void add(const std::string& name, mode_t mode = 0755) {
        const std::string path = folder_.file(name);
        std::ofstream(path) << "#!/bin/sh\necho $$ >> '" << marker() << "'\nexec sleep 30\n";
        ::chmod(path.c_str(), mode);
    }
    std::string path() const { return folder_.path(); }
    std::string marker() const { return folder_.file("started.txt"); }
    std::vector<pid_t> started() const {
        std::ifstream in(marker());
        std::vector<pid_t> pids;
        for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
        return pids;
    }

  private:
    test_support::TemporaryDirectory folder_;
};

TEST(AgentQuickAction, ProgramLookupFollowsTheTableOrder) {
    StubPrograms stubs;
    stubs.add("lxtask");
    stubs.add("xfce4-taskmanager", 0644);                  // not executable
    ::mkdir((stubs.path() + "/ksysguard").c_str(), 0755);  // a folder
    const auto& table = task_manager_programs();
    EXPECT_EQ(find_program_on_path(table, "/nonexistent:" + stubs.path()),
              stubs.path() + "/lxtask");
    stubs.add("mate-system-monitor");
    EXPECT_EQ(find_program_on_path(table, stubs.path()), stubs.path() + "/mate-system-monitor");
    EXPECT_FALSE(find_program_on_path(table, ""));
    EXPECT_FALSE(find_program_on_path(table, "relative/bin:."));
}

TEST(AgentQuickAction, ProgramsStartDetachedOnceAndAreNotWaitedFor) {
    for (const auto& [action, program] :
         {std::pair{"task-manager", "xfce4-taskmanager"}, {"open-settings", "systemsettings"}}) {
        StubPrograms stubs;
        stubs.add(program);
        AgentActionSettings settings;
        settings.search_path = [&] { return stubs.path(); };
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(failure_of(action, settings), "") << action;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << action;
        ASSERT_TRUE(test_support::FakeLogind::wait_until([&] { return !stubs.started().empty(); }))
            << action;
        const std::vector<pid_t> pids = stubs.started();
        ASSERT_EQ(pids.size(), 1U) << action;
        // Still running after the action returned: nothing waited for it.
        EXPECT_EQ(::kill(pids[0], 0), 0) << action;
        ::kill(pids[0], SIGKILL);
    }

    StubPrograms empty;
    AgentActionSettings settings;
    settings.search_path = [&] { return empty.path(); };
    EXPECT_EQ(failure_of("task-manager", settings),
              "Could not launch the requested Windows action: No such file or directory (2)");
    EXPECT_EQ(failure_of("open-settings", settings),
              "Could not launch the requested Windows action: No such file or directory (2)");
}

// The host holds the agent group only as its effective group: the desktop's programs start
// without it.
TEST(AgentQuickAction, ProgramsCannotReadTheAgentsSecret) {
    if (::geteuid() != 0) GTEST_SKIP() << "holding the agent group as the host does needs root";
    for (const auto& [name, program] :
         {std::pair{"task-manager", "xfce4-taskmanager"}, {"open-settings", "systemsettings"}}) {
        const std::string action = name;
        const test_support::AgentGroupSecret secret;
        secret.probe(program, 0);
        AgentActionSettings settings;
        settings.search_path = [&] { return secret.user_folder().string(); };
        EXPECT_EQ(secret.run_as_agent_process([&] { return failure_of(action, settings).empty(); }),
                  0)
            << action;
        EXPECT_EQ(secret.record_of(program), "65534 refused") << action;
    }
}

TEST(AgentQuickAction, SessionActionsGoToLogind) {
    test_support::FakeLogind logind;
    test_support::SystemBusAddress bus(logind.address());
    // Nothing below may reach the machine's own logind.
    ASSERT_STREQ(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"), logind.address().c_str());
    ::setenv("XDG_SESSION_ID", "c42", 1);
    const std::string own_session = platform::own_session_id();

    AgentActionSettings settings;
    settings.realtime_us = [] { return std::uint64_t{1'700'000'000'000'000}; };
    for (const char* action : {"lock", "logoff", "restart", "shutdown"}) {
        EXPECT_EQ(failure_of(action, settings), "") << action;
    }
    EXPECT_EQ(logind.locked_sessions(), std::vector<std::string>{own_session});
    EXPECT_EQ(logind.terminated_sessions(), std::vector<std::string>{own_session});
    const auto shutdowns = logind.scheduled_shutdowns();
    ASSERT_EQ(shutdowns.size(), 2U);
    EXPECT_EQ(shutdowns[0].type, "reboot");
    EXPECT_EQ(shutdowns[1].type, "poweroff");
    EXPECT_EQ(shutdowns[0].when_realtime_us, 1'700'000'003'000'000U);

    // With the real clock: three seconds from now, give or take half a second.
    const auto now_us =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    EXPECT_EQ(failure_of("restart", {}), "");
    const auto when = logind.scheduled_shutdowns().at(2).when_realtime_us;
    EXPECT_GE(when, now_us + 2'500'000);
    EXPECT_LE(when, now_us + 3'500'000);
    ::unsetenv("XDG_SESSION_ID");
}

TEST(AgentQuickAction, LogindFailuresAreTold) {
    test_support::TemporaryDirectory nowhere;
    test_support::SystemBusAddress bus("unix:path=" + nowhere.file("no_bus_socket"));
    AgentActionSettings settings;
    settings.session_id = [] { return std::string("c1"); };
    EXPECT_EQ(failure_of("lock", settings),
              "Could not lock the workstation: No such file or directory (2)");
    EXPECT_EQ(failure_of("shutdown", settings),
              "Could not launch the requested Windows action: No such file or directory (2)");
}

// A test's own client of the Xvfb: it may act as the window manager and own a focused window.
class DesktopProbe {
  public:
    explicit DesktopProbe(const std::string& display)
        : connection_(xcb_connect(display.c_str(), nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    ~DesktopProbe() { xcb_disconnect(connection_); }

    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            connection_,
            xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t value = reply->atom;
        std::free(reply);
        return value;
    }
    void set_root_property(xcb_atom_t property, xcb_atom_t type, std::uint32_t value) {
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, root_, property, type, 32, 1,
                            &value);
        xcb_flush(connection_);
    }
    bool become_window_manager() {
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
        xcb_generic_error_t* error = xcb_request_check(
            connection_,
            xcb_change_window_attributes_checked(connection_, root_, XCB_CW_EVENT_MASK, &mask));
        std::free(error);
        return error == nullptr;
    }
    // A mapped window holding the input focus, reporting its key events.
    void focus_own_window() {
        window_ = xcb_generate_id(connection_);
        const std::uint32_t mask =
            XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, 100, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK,
                          &mask);
        xcb_map_window(connection_, window_);
        xcb_flush(connection_);
        while (xcb_generic_event_t* event = xcb_wait_for_event(connection_)) {
            const bool mapped = (event->response_type & 0x7F) == XCB_MAP_NOTIFY;
            std::free(event);
            if (mapped) break;
        }
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        xcb_aux_sync();
    }
    // Events of the wanted kinds (press, release, client message) that arrive within the time.
    std::vector<xcb_generic_event_t*> collect(std::size_t count,
                                              std::chrono::milliseconds limit = 5000ms) {
        std::vector<xcb_generic_event_t*> events;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (events.size() < count && std::chrono::steady_clock::now() < deadline) {
            xcb_generic_event_t* event = xcb_poll_for_event(connection_);
            if (event == nullptr) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            const auto kind = event->response_type & 0x7F;
            if (kind == XCB_KEY_PRESS || kind == XCB_KEY_RELEASE || kind == XCB_CLIENT_MESSAGE) {
                events.push_back(event);
            } else {
                std::free(event);
            }
        }
        return events;
    }
    xcb_keycode_t keycode(xcb_keysym_t keysym) {
        xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection_);
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym);
        const xcb_keycode_t code = codes != nullptr ? codes[0] : 0;
        std::free(codes);
        xcb_key_symbols_free(symbols);
        return code;
    }

  private:
    void xcb_aux_sync() {
        std::free(
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    xcb_connection_t* connection_;
    xcb_window_t root_ = 0;
    xcb_window_t window_ = 0;
};

// (kind, detail) of key events, freeing them.
std::vector<std::pair<int, int>> keys_of(std::vector<xcb_generic_event_t*> events) {
    std::vector<std::pair<int, int>> keys;
    for (xcb_generic_event_t* event : events) {
        const auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
        keys.emplace_back(event->response_type & 0x7F, key->detail);
        std::free(event);
    }
    return keys;
}

TEST(AgentDesktopAction, ShowDesktopAsksTheWindowManagerToToggle) {
    test_support::Xvfb xvfb;
    DesktopProbe window_manager(xvfb.display());
    ASSERT_TRUE(window_manager.become_window_manager());
    const xcb_atom_t showing = window_manager.atom("_NET_SHOWING_DESKTOP");
    window_manager.set_root_property(window_manager.atom("_NET_SUPPORTED"), XCB_ATOM_ATOM, showing);
    AgentActionSettings settings;
    settings.display = xvfb.display();

    for (const std::uint32_t shown : {0U, 1U}) {
        window_manager.set_root_property(showing, XCB_ATOM_CARDINAL, shown);
        ASSERT_EQ(failure_of("show-desktop", settings), "");
        auto events = window_manager.collect(1);
        ASSERT_EQ(events.size(), 1U);
        const auto* message = reinterpret_cast<xcb_client_message_event_t*>(events[0]);
        EXPECT_EQ(message->response_type & 0x7F, XCB_CLIENT_MESSAGE);
        EXPECT_EQ(message->type, showing);
        EXPECT_EQ(message->data.data32[0], shown == 0 ? 1U : 0U);
        std::free(events[0]);
    }
}

TEST(AgentDesktopAction, ShortcutsReachTheFocusedWindow) {
    test_support::Xvfb xvfb;
    DesktopProbe desktop(xvfb.display());
    desktop.focus_own_window();
    const int super = desktop.keycode(0xffeb);
    const int d = desktop.keycode('d');
    ASSERT_NE(super, 0);
    AgentActionSettings settings;
    settings.display = xvfb.display();

    // No window manager lists _NET_SHOWING_DESKTOP: Super+D instead.
    ASSERT_EQ(failure_of("show-desktop", settings), "");
    EXPECT_EQ(keys_of(desktop.collect(4)),
              (std::vector<std::pair<int, int>>{{XCB_KEY_PRESS, super},
                                                {XCB_KEY_PRESS, d},
                                                {XCB_KEY_RELEASE, d},
                                                {XCB_KEY_RELEASE, super}}));
    ASSERT_EQ(failure_of("task-view", settings), "");
    EXPECT_EQ(keys_of(desktop.collect(2)),
              (std::vector<std::pair<int, int>>{{XCB_KEY_PRESS, super}, {XCB_KEY_RELEASE, super}}));

    settings.display = ":9999999";
    EXPECT_EQ(failure_of("task-view", settings),
              "Could not bind to the interactive desktop: Connection refused (111)");
}

}  // namespace
}  // namespace brenmarlow::client
