#pragma once
// A launcher window run offscreen with fake commands and dialogs: the test body runs once the
// window is up (start-up messages queued, not yet delivered) and the window closes after it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "launcher/build_flavor.h"
#include "launcher/ui/window/launcher_qt_window.h"
#include "tests/launcher/ui/window/fake_launcher_commands.h"

namespace brenmarlow::launcher::test {

struct FakeDialogs final : LauncherDialogs {
    struct Box {
        std::u16string caption;
        std::u16string text;
        MessageIcon icon;
    };
    std::vector<Box> boxes;
    std::vector<std::filesystem::path> files_to_choose;
    std::filesystem::path file_to_choose;
    int choose_files_calls = 0;

    void message_box(std::u16string_view caption, std::u16string_view text,
                     MessageIcon icon) override {
        boxes.push_back({std::u16string(caption), std::u16string(text), icon});
    }
    bool ask_yes_no(std::u16string_view, std::u16string_view) override { return false; }
    std::filesystem::path choose_file() override { return file_to_choose; }
    std::vector<std::filesystem::path> choose_files() override {
        ++choose_files_calls;
        return files_to_choose;
    }
    int account_window(account::AccountSession&) override { return 0; }
};

struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "brenmarlow-qt-window-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
};

inline std::string class_name_of(BuildFlavor flavor) {
    const std::u16string name = launcher_window_class_name(product_name(flavor));
    return std::string(name.begin(), name.end());
}

// Delivers what is queued for the window now, without waiting for anything.
inline void deliver_posted(LauncherSession& session) {
    QCoreApplication::sendPostedEvents(&session.canvas);
    QCoreApplication::processEvents();
}

struct WindowRun {
    TempFolder data;
    FakeDialogs dialogs;
    FakeLauncherCommands commands;
    LauncherWindowSetup setup;
    LauncherWindowArguments arguments;
    bool logged_out = false;

    explicit WindowRun(BuildFlavor flavor) {
        arguments.window_class_name = class_name_of(flavor);
        setup.dialogs = &dialogs;
        // The LAN start-up connect would start a relay child; tests that want it count it.
        commands.on.connect_screen_wall = [](LauncherWindow&) {};
        setup.commands = [this](LauncherCommands& core, LauncherWindow& window)
            -> LauncherCommands& { return commands.wrap(core, window); };
        setup.adjust_context = [this](LauncherContext& context) {
            context.data_directory = data.path / "data";
            context.executable_path = data.path / "bin" / "launcher";
        };
    }

    // Runs the window; `body` sees it at 960 x 640 and the window closes afterwards.
    int run(const std::function<void(LauncherSession&)>& body) {
        setup.started = [&body](LauncherSession& session) {
            if (!session.top.isHidden()) {
                session.top.showNormal();
                session.top.resize(
                    960, 640 + (session.status_bar != nullptr ? session.status_bar->height() : 0));
            }
            QCoreApplication::processEvents();
            body(session);
            session.top.close();
        };
        return run_launcher_window_with(arguments, logged_out, setup);
    }
};

}  // namespace brenmarlow::launcher::test
