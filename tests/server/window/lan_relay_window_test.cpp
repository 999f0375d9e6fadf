// The Qt LAN relay window on the offscreen platform: its texts, the clipboard, the stop button
// and the close box, with the relay on a loopback port.

#include "server/window/lan_relay_window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/qt_environment.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The static initializer registers the Qt environment once for the whole test binary. gtest takes
// ownership of it.
[[maybe_unused]] ::testing::Environment* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new test_support::QtEnvironment);

// Pumps the Qt event loop, so the window's timers and queued cross-thread posts run during the
// wait. It returns a last check of the condition, so a condition that turns true on the final pass
// still counts.
bool process_events_until(const std::function<bool()>& condition,
                          std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(2ms);
    }
    return condition();
}

struct MessageBoxCall {
    QString title;
    QString text;
};

class LanRelayWindowTest : public ::testing::Test {
  protected:
    // Replaces the message box with a recorder so no modal dialog blocks the offscreen run. The
    // window is shown before start_relay.
    std::unique_ptr<LanRelayWindow> open_window(LanRelaySetup setup) {
        auto window = std::make_unique<LanRelayWindow>(std::move(setup));
        window->set_message_box([this](QWidget*, const QString& title, const QString& text) {
            boxes_.push_back({title, text});
        });
        window->show();
        window->start_relay();
        return window;
    }
    LanRelaySetup setup() {
        LanRelaySetup value;
        // The folder is captured by value, so the lambda keeps its own copy of the path.
        value.token_path = [folder = dir_.folder()] { return folder / "lan-wall" / "server.token"; };
        value.choose_address = [] { return std::string("127.0.0.1"); };
        value.port = 0;
        return value;
    }

    template <typename T>
    static T* child(QWidget& window, const char* name) {
        // Widgets are found by their objectName. A missing one is reported as a test failure that
        // names it.
        T* found = window.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    static QString text_of(QWidget& window, const char* name) {
        return child<QLineEdit>(window, name)->text();
    }
    static QString status_of(QWidget& window) {
        return child<QLabel>(window, "status_label")->text();
    }

    test_support::TemporaryDirectory dir_;
    std::vector<MessageBoxCall> boxes_;
};

TEST_F(LanRelayWindowTest, ShowsTheValuesCopiesTheAddressAndStops) {
    auto window = open_window(setup());
    EXPECT_EQ(window->windowTitle(), QString::fromUtf8("Brenmarlow 局域网转发服务 / LAN Relay"));
    QStringList labels;
    for (const QLabel* label : window->findChildren<QLabel*>()) labels << label->text();
    for (const char* expected : {"局域网转发服务 / LAN relay service", "服务器 / Server",
                                 "令牌文件 / Token file", "传输密钥文件 / Transport secret file"}) {
        EXPECT_TRUE(labels.contains(QString::fromUtf8(expected))) << expected;
    }

    // Waits for both the running status and a bound port, since each is set by its own event.
    ASSERT_TRUE(process_events_until([&] {
        return status_of(*window) ==
                   QString::fromUtf8("运行中，仅限可信局域网 / Running on the trusted LAN.") &&
               !text_of(*window, "server_edit").endsWith(":0");
    })) << status_of(*window).toStdString();
    const QString server = text_of(*window, "server_edit");
    EXPECT_TRUE(server.startsWith("127.0.0.1:"));
    EXPECT_EQ(text_of(*window, "token_file_edit").toStdString(),
              (dir_.folder() / "lan-wall" / "server.token").string());
    EXPECT_EQ(text_of(*window, "secret_file_edit").toStdString(),
              (dir_.folder() / "lan-wall" / "transport.secret").string());

    child<QPushButton>(*window, "copy_server_button")->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), server);
    EXPECT_EQ(status_of(*window),
              QString::fromUtf8("运行中，仅限可信局域网 / Running on the trusted LAN. 服务器地址 / "
                                "Server 已复制 / copied."));

    QPushButton* stop = child<QPushButton>(*window, "stop_button");
    EXPECT_EQ(stop->text(), QString::fromUtf8("停止并关闭 / Stop and close"));
    // The click is handled synchronously, so the button text, its disabled state and the status
    // change before any events are processed.
    stop->click();
    EXPECT_EQ(stop->text(), QString::fromUtf8("正在停止… / Stopping..."));
    EXPECT_FALSE(stop->isEnabled());
    EXPECT_EQ(status_of(*window),
              QString::fromUtf8("正在停止局域网服务… / Stopping the LAN relay..."));
    // Destruction waits for the server thread's post to be delivered, so events must be processed.
    ASSERT_TRUE(process_events_until([&] { return window->window_destroyed(); }));
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(window->controller().finished());
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(LanRelayWindowTest, CloseBoxStopsTheRelayFirst) {
    auto window = open_window(setup());
    ASSERT_TRUE(
        process_events_until([&] { return !text_of(*window, "server_edit").endsWith(":0"); }));
    window->close();
    // close() does not hide the window. It starts the same stop sequence as the stop button.
    EXPECT_TRUE(window->isVisible());  // kept open until the server thread has ended
    EXPECT_EQ(child<QPushButton>(*window, "stop_button")->text(),
              QString::fromUtf8("正在停止… / Stopping..."));
    ASSERT_TRUE(process_events_until([&] { return window->window_destroyed(); }));
    EXPECT_FALSE(window->isVisible());
}

TEST_F(LanRelayWindowTest, WithoutALanAddressTheFailureIsShown) {
    LanRelaySetup failing = setup();
    failing.choose_address = []() -> std::string {
        throw std::runtime_error("No usable IPv4 address was found on an active LAN adapter.");
    };
    auto window = open_window(std::move(failing));
    // In the widget the failure text is separated by "\n", while the controller test expects
    // "\r\n".
    EXPECT_EQ(status_of(*window), QString::fromUtf8("启动失败 / Startup failed:\nNo usable IPv4 "
                                                    "address was found on an active LAN adapter."));
    EXPECT_EQ(text_of(*window, "server_edit"), QString());
    EXPECT_FALSE(text_of(*window, "token_file_edit").isEmpty());

    child<QPushButton>(*window, "copy_server_button")->click();
    ASSERT_EQ(boxes_.size(), 1u);
    // Copy errors use the window's own title for the box.
    EXPECT_EQ(boxes_[0].title, window->windowTitle());
    EXPECT_EQ(boxes_[0].text,
              QString::fromUtf8("复制失败 / Copy failed:\nThere is no value to copy yet."));

    QPushButton* stop = child<QPushButton>(*window, "stop_button");
    EXPECT_EQ(stop->text(), QString::fromUtf8("关闭 / Close"));
    stop->click();
    // With no relay running, the click destroys the window without any event processing.
    EXPECT_TRUE(window->window_destroyed());
}

}  // namespace
}  // namespace brenmarlow::server
