/*
 * Tests that the launcher window core moves settings between a fake window's controls and files. A
 * profile saved from one window's controls loads into a second window that shares the context. A
 * client configuration placed next to the executable fills the connection controls and turns on
 * autostart for the share flavor, but not for the control flavor. The last test covers reading the
 * connection fields, resolving relative paths and validating them.
 */
#include "launcher/window_ops/launcher_window_core.h"

#include <gtest/gtest.h>

#include "launcher/launcher_profile.h"
#include "launcher/ui/fake_window_port.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/support/test_support.h"

namespace brenmarlow::launcher {
namespace {

namespace fs = std::filesystem;
using test_support::error_of;
using test_support::read_test_file;
using test_support::TempFolder;
using test_support::write_test_file;

// Each test gets a fresh temporary folder, and the window's context is built in it with the share
// flavor, so profile files land there and tests cannot see each other's files.
struct WindowCore : ::testing::Test {
    TempFolder folder;
    FakeWindowPort port;
    LauncherWindow window;

    WindowCore() {
        window.port = &port;
        window.context = context_in(folder.path(), BuildFlavor::share);
    }
};

TEST_F(WindowCore, ProfileRoundTripsThroughTheControls) {
    // The folder is fresh and holds no profile yet, so loading reports false and leaves the
    // controls alone.
    EXPECT_FALSE(load_launcher_profile(window));
    port.set_text(ControlId::config_path_edit, u"/cfg/client.public.conf");
    port.set_text(ControlId::server_edit, u"relay.example:443");
    port.set_text(ControlId::token_file_edit, u"/cfg/relay.token");
    port.set_text(ControlId::device_id_edit, u"host-7");
    save_launcher_profile(window);
    // The saved profile is plain text with one key=value line per field.
    const std::string saved = read_test_file(window.context.data_directory / "share.profile");
    EXPECT_NE(saved.find("server=relay.example:443\n"), std::string::npos);

    FakeWindowPort other_port;
    LauncherWindow other;
    other.port = &other_port;
    // Copying the context points the second window at the same profile file.
    other.context = window.context;
    ASSERT_TRUE(load_launcher_profile(other));
    EXPECT_EQ(other_port.text(ControlId::server_edit), u"relay.example:443");
    EXPECT_EQ(other_port.text(ControlId::token_file_edit), u"/cfg/relay.token");
    EXPECT_EQ(other_port.text(ControlId::device_id_edit), u"host-7");

    // A profile naming a secret inline is refused as a whole; the controls stay as they were.
    write_test_file(window.context.data_directory / "share.profile", "server=x\ntoken=secret\n");
    EXPECT_EQ(error_of<std::invalid_argument>([&] { load_launcher_profile(other); }),
              "Launcher profile must store secret material in file paths, not inline token.");
    EXPECT_EQ(other_port.text(ControlId::server_edit), u"relay.example:443");
}

TEST_F(WindowCore, PackagedAgentConfigurationStartsTheAgent) {
    // Nothing is beside the executable yet, so this reports false.
    EXPECT_FALSE(load_client_config_file(window));
    write_test_file(window.context.executable_path.parent_path() / "client.public.conf",
                    "server=10.0.0.5:38580\ndevice_id=host-42\n");
    ASSERT_TRUE(load_client_config_file(window));
    EXPECT_TRUE(window.agent_client_autostart);
    EXPECT_EQ(port.text(ControlId::server_edit), u"10.0.0.5:38580");
    EXPECT_EQ(port.text(ControlId::device_id_edit), u"host-42");
    // The target control takes the same device id as the device control.
    EXPECT_EQ(port.text(ControlId::target_id_edit), u"host-42");
    EXPECT_EQ(port.text(ControlId::status_label),
              u"已识别共享配置，即将自动入网 / Agent config detected; auto-starting.");

    LauncherWindow control;
    control.port = &port;
    control.context = window.context;
    // The file and folder are the same, yet the control flavor declines to load the agent
    // configuration.
    control.context.flavor = BuildFlavor::control;
    EXPECT_FALSE(load_client_config_file(control));
}

TEST_F(WindowCore, ConnectionFieldsComeFromTheControls) {
    port.set_text(ControlId::config_path_edit, u"/cfg/client.public.conf");
    port.set_text(ControlId::server_edit, u" relay:1 ");
    port.set_text(ControlId::token_file_edit, u"../t/relay.token");
    port.set_text(ControlId::transport_secret_edit, u"s");
    const ConnectionFieldTexts fields = connection_field_texts(window);
    // Server text comes back as typed, spaces included; trimming is not done here.
    EXPECT_EQ(fields.server, u" relay:1 ");
    EXPECT_EQ(fields.transport_secret_file, u"s");
    // A relative token path resolves against the config file's directory: /cfg joined with
    // ../t/relay.token gives /t/relay.token.
    EXPECT_EQ(resolve_config_relative_path(window, fields.token_file), fs::path("/t/relay.token"));
    port.set_text(ControlId::token_file_edit, u"");
    // With the token file emptied and the server still filled, the both-or-neither rule fails.
    EXPECT_EQ(error_of<std::invalid_argument>([&] { validate_connection_settings(window); }),
              "Server and Token file must either both be empty or both be filled.");
}

}  // namespace
}  // namespace brenmarlow::launcher
