/*
 * Runs run_launcher_entry through EntryWorld, whose hooks record printed lines, boxes, self-test
 * calls, channel checks and window runs instead of performing them. Instance lock files go into a
 * run folder inside a temporary directory. The tests follow the entry's order: console answers and
 * refusals first, then the self-test, then the single-instance guard, and only then a window.
 * signed_in_runs forwards to run_window, so both window paths are recorded in runs.
 */
#include "launcher/entry/launcher_entry.h"

#include <gtest/gtest.h>

#include <fstream>

#include "launcher/entry/launcher_command.h"
#include "launcher/entry/single_instance.h"
#include "launcher/instance_activation.h"
#include "launcher/text_utilities.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::launcher {
namespace {

namespace fs = std::filesystem;

// Holds a copy of each window's arguments so they can be checked after run returns.
struct WindowRun {
    LauncherWindowArguments arguments;
};

// The entry with every outside effect recorded instead of done.
class EntryWorld {
  public:
    EntryWorld() {
        fs::create_directory(instance_folder);
        hooks.print = [this](std::u16string_view text) { printed.emplace_back(text); };
        hooks.show_box = [this](std::u16string_view caption, std::u16string_view text,
                                EntryBoxIcon) {
            boxes.push_back(std::u16string(caption) + u"|" + std::u16string(text));
        };
        hooks.make_context = [this](BuildFlavor flavor) {
            LauncherContext context;
            context.flavor = flavor;
            context.data_directory = fs::path(folder.path()) / "data";
            return context;
        };
        // Counts calls and throws the scripted failure text when one is set.
        hooks.self_test = [this](const LauncherContext&) {
            ++self_tests;
            if (!self_test_failure.empty()) throw std::runtime_error(self_test_failure);
        };
        // Returns the scripted descriptor. The cases treat the default -1 as no usable channel and
        // 0 as usable.
        hooks.authorization_channel = [this] {
            ++channel_checks;
            return channel;
        };
        hooks.instance_folder = [this](const LauncherContext&) { return instance_folder; };
        // Returning 7 separates a window's result from the entry's own exit codes 0, 1 and 2.
        hooks.run_window = [this](const LauncherWindowArguments& arguments, bool&) {
            runs.push_back({arguments});
            if (during_window) during_window(arguments);
            return 7;
        };
        // Stands in for the signed-in path with a local logout flag, so those windows are also
        // recorded in runs.
        hooks.signed_in_runs = [this](LauncherWindowArguments& arguments, LauncherContext&) {
            bool logged_out = false;
            return hooks.run_window(arguments, logged_out);
        };
    }

    // Prepends a program name and hands argv to the entry as main would. The strings in words live
    // until the call returns, so the pointers stay valid.
    int run(BuildFlavor flavor, std::vector<std::string> words) {
        words.insert(words.begin(), "launcher");
        std::vector<const char*> argv;
        for (const std::string& word : words) argv.push_back(word.c_str());
        return run_launcher_entry(flavor, static_cast<int>(argv.size()), argv.data(), hooks);
    }

    // Anything present in the instance folder counts as a lock left behind.
    bool lock_files_exist() const {
        return fs::is_directory(instance_folder) && !fs::is_empty(instance_folder);
    }

    test_support::TemporaryDirectory folder;
    fs::path instance_folder = fs::path(folder.path()) / "run";
    LauncherEntryHooks hooks;
    std::vector<std::u16string> printed;
    std::vector<std::u16string> boxes;
    std::vector<WindowRun> runs;
    std::function<void(const LauncherWindowArguments&)> during_window;
    std::string self_test_failure;
    int self_tests = 0;
    int channel = -1;
    int channel_checks = 0;

    // The hooks capture this, so a copy would record into the original; copying is deleted.
    EntryWorld(const EntryWorld&) = delete;
};

struct ExitCase {
    BuildFlavor flavor;
    std::vector<std::string> arguments;
    int channel;
    int exit_code;
    std::u16string printed;
};

// Each case prints exactly one line and ends before any window or lock. --agent-authorized without
// a usable channel prints the missing-IPC message even for control, so the channel check comes
// before control's refusal. Once the channel is usable, control refuses the argument as
// unsupported. A non-UTF-8 argument gets the startup-check prefix and returns 2.
TEST(LauncherEntryTest, ConsoleAnswersAndRefusalsEndBeforeAnyLockOrWindow) {
    const std::vector<ExitCase> cases = {
        {BuildFlavor::share, {"--version"}, -1, 0, u"BrenmarlowShare 0.1.0"},
        {BuildFlavor::control,
         {"/?"},
         -1,
         0,
         u"用法 / Usage: BrenmarlowControl [--self-test|--version|--help]"},
        {BuildFlavor::control,
         {"--agent"},
         -1,
         2,
         u"不支持的 BrenmarlowControl 参数 / Unsupported BrenmarlowControl argument: --agent"},
        {BuildFlavor::share,
         {"--agent-authorized"},
         -1,
         2,
         std::u16string(authorization_ipc_missing_message)},
        {BuildFlavor::control,
         {"--agent-authorized"},
         -1,
         2,
         std::u16string(authorization_ipc_missing_message)},
        {BuildFlavor::control,
         {"--agent-authorized"},
         0,
         2,
         u"不支持的 BrenmarlowControl 参数 / Unsupported BrenmarlowControl argument: "
         u"--agent-authorized"},
        {BuildFlavor::share,
         {"--ver\xff"},
         -1,
         2,
         std::u16string(startup_check_failed_prefix) +
             u"Could not parse BrenmarlowLauncher arguments."},
    };
    for (const ExitCase& c : cases) {
        EntryWorld world;
        world.channel = c.channel;
        EXPECT_EQ(world.run(c.flavor, c.arguments), c.exit_code) << c.arguments[0];
        EXPECT_EQ(world.printed, std::vector<std::u16string>{c.printed}) << c.arguments[0];
        EXPECT_TRUE(world.runs.empty());
        EXPECT_FALSE(world.lock_files_exist()) << c.arguments[0];
    }
}

// A passing self-test exits 0 and prints nothing. A thrown failure is printed after the
// startup-check prefix, returns 2 and never reaches a window.
TEST(LauncherEntryTest, TheSelfTestPrintsNothingOnSuccessAndItsFailureWithExitTwo) {
    EntryWorld passing;
    EXPECT_EQ(passing.run(BuildFlavor::share, {"--self-test"}), 0);
    EXPECT_EQ(passing.self_tests, 1);
    EXPECT_TRUE(passing.printed.empty());

    EntryWorld failing;
    failing.self_test_failure = "Launcher listener owner self-check failed.";
    EXPECT_EQ(failing.run(BuildFlavor::control, {"--self-test"}), 2);
    EXPECT_EQ(failing.printed,
              std::vector<std::u16string>{std::u16string(startup_check_failed_prefix) +
                                          u"Launcher listener owner self-check failed."});
    EXPECT_TRUE(failing.runs.empty());
}

// With channel 0 the window gets agent mode, the authorized flag, descriptor 0, the share window
// class and an activation object from the guard. No account session is handed over.
TEST(LauncherEntryTest, TheWindowGetsTheRunModeTheChannelAndTheActivation) {
    EntryWorld world;
    world.channel = 0;
    EXPECT_EQ(world.run(BuildFlavor::share, {"--agent-authorized"}), 7);
    ASSERT_EQ(world.runs.size(), 1U);
    const LauncherWindowArguments& arguments = world.runs[0].arguments;
    EXPECT_EQ(arguments.run_mode, LauncherRunMode::agent);
    EXPECT_TRUE(arguments.agent_authorized);
    EXPECT_EQ(arguments.agent_authorization_fd, 0);
    EXPECT_EQ(arguments.window_class_name, "BrenmarlowShareWindow");
    EXPECT_NE(arguments.instance_activation, nullptr);
    EXPECT_EQ(arguments.account_session, nullptr);

    EntryWorld plain;
    EXPECT_EQ(plain.run(BuildFlavor::share, {"--agent"}), 7);
    EXPECT_EQ(plain.channel_checks, 0) << "only --agent-authorized needs the channel";
    EXPECT_FALSE(plain.runs.at(0).arguments.agent_authorized);
    EXPECT_EQ(plain.runs.at(0).arguments.agent_authorization_fd, -1);

    // The generic launcher keeps no single instance.
    EntryWorld generic;
    EXPECT_EQ(generic.run(BuildFlavor::generic, {}), 7);
    EXPECT_EQ(generic.runs.at(0).arguments.instance_activation, nullptr);
    EXPECT_EQ(generic.runs.at(0).arguments.window_class_name, "BrenmarlowLauncherWindow");
    EXPECT_FALSE(generic.lock_files_exist());
}

// The first world's window hook starts a second entry on the same instance folder while the guard
// is held. The second exits 0 without a window and triggers the first's activation handler. That
// may come after the second run returns, so the test waits up to ten seconds for it.
TEST(LauncherEntryTest, ASecondStartExitsZeroAndTheRunningWindowIsActivated) {
    EntryWorld first;
    bool raised = false;
    first.during_window = [&](const LauncherWindowArguments& arguments) {
        std::mutex mutex;
        std::condition_variable changed;
        arguments.instance_activation->set_handler([&] {
            std::lock_guard lock(mutex);
            raised = true;
            changed.notify_all();
        });
        EntryWorld second;
        second.instance_folder = first.instance_folder;
        EXPECT_EQ(second.run(BuildFlavor::control, {}), 0);
        EXPECT_TRUE(second.runs.empty());
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return raised; });
        lock.unlock();
        // The handler captures the local mutex and condition variable by reference, so it is
        // cleared before they go out of scope.
        arguments.instance_activation->clear_handler();
    };
    EXPECT_EQ(first.run(BuildFlavor::control, {}), 7);
    EXPECT_TRUE(raised);
}

// A plain file where the instance folder belongs makes the guard fail. The share product then
// shows its own caption with the single-instance failure text and returns 1 without a window.
TEST(LauncherEntryTest, AGuardThatCannotBeMadeShowsItsBoxAndExitsOne) {
    EntryWorld world;
    fs::remove(world.instance_folder);
    std::ofstream(world.instance_folder) << "a file where the folder should be";
    EXPECT_EQ(world.run(BuildFlavor::share, {}), 1);
    EXPECT_EQ(world.boxes,
              std::vector<std::u16string>{u"Brenmarlow共享端|" +
                                          std::u16string(single_instance_failure_text)});
    EXPECT_TRUE(world.runs.empty());
}

}  // namespace
}  // namespace brenmarlow::launcher
