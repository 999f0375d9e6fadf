// The generate-agent-setup action through fakes of the LAN relay, the relay change and the file
// manager, over a runtime folder as a release build leaves it.
#include "launcher/ui/agent_setup_action.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "account/http/release_config.h"
#include "agent_package/build_flavor_manifest.h"
#include "launcher/agent_setup.h"
#include "launcher/lan_connection_settings.h"
#include "launcher/text_utilities.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/launcher/ui/fake_account_api.h"
#include "tests/launcher/ui/wall_driver_test_support.h"
#include "tests/support/agent_runtime_fixture.h"

namespace brenmarlow::launcher {
namespace {

namespace fs = std::filesystem;

// Stands in for the file manager: it records every path it is asked to reveal and reports success
// as set in succeed.
struct FakeReveal final : platform::FileReveal {
    bool succeed = true;
    std::vector<fs::path> shown;
    bool reveal(const fs::path& file) override {
        shown.push_back(file);
        return succeed;
    }
};

// Reads the whole file in binary, so CRLF in the log and config stays as written.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A window whose executable sits in data/runtime, where the agent runtime is written. Its hooks
// record LAN server requests and relay connection changes instead of carrying them out.
struct SetupWindow : testing::WallDriverFixture {
    FakeReveal reveal;
    bool lan_ready = true;
    std::string lan_failure;
    std::vector<LauncherConnectionSettings> changes;
    std::vector<LanOperation> ensured;
    fs::path runtime;

    // Passing false leaves the runtime folder empty, so generation fails for lack of a manifest.
    explicit SetupWindow(bool with_manifest = true) {
        runtime = data / "runtime";
        fs::create_directories(runtime);
        window.context.executable_path = runtime / "BrenmarlowControl";
        if (with_manifest) {
            test_support::write_agent_runtime(runtime);
        }
        WallDriverHooks& hooks = window.wall.driver.hooks;
        // LAN address selection sees only the one card at 192.168.1.20.
        hooks.lan_address_source = one_lan_card();
        hooks.ensure_lan_server_for_operation = [this](const LauncherConnectionSettings&,
                                                       LanOperation operation,
                                                       std::string* failure) {
            ensured.push_back(operation);
            // When the relay is not ready, the configured failure text is handed back; it later
            // shows as the reason in the result box.
            if (!lan_ready && failure != nullptr) *failure = lan_failure;
            return lan_ready;
        };
        hooks.apply_relay_connection_change = [this](const LauncherConnectionSettings& settings) {
            changes.push_back(settings);
        };
    }
    // Where generation is expected to write the setup program: inside the LAN agent folder.
    fs::path setup_path() const {
        return lan_agent_directory(window.context) / agent_setup_program_name;
    }
    std::u16string status() const { return port.text(ControlId::status_label); }
    // Fills the fields for a public relay: a token file, a 64-character secret file, and a server
    // text padded with spaces to check that it is kept as typed.
    void use_public_relay() {
        const fs::path token = data / "public.token";
        std::ofstream(token) << "public-relay-token\n";
        const fs::path secret = data / "public.secret";
        std::ofstream(secret) << std::string(64, 'b') << "\n";
        port.set_text(ControlId::server_edit, u"  127.0.0.1:45000 ");
        port.set_text(ControlId::token_file_edit, token.u16string());
        port.set_text(ControlId::transport_secret_edit, secret.u16string());
    }
};

TEST(GenerateAgentSetup, ALanOnlyWindowWritesTheSetupAndPointsItsFieldsAtTheLanRelay) {
    SetupWindow w;
    // All fields are empty, so generation starts the LAN relay and targets it.
    generate_agent_setup(w.window, w.reveal);

    const fs::path setup = w.setup_path();
    ASSERT_TRUE(fs::exists(setup)) << wide_to_utf8(w.status());
    struct stat info {};
    ASSERT_EQ(::stat(setup.c_str(), &info), 0);
    // The setup program is owner-only and executable, mode 0700.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(w.reveal.shown, std::vector<fs::path>{setup});
    // The LAN relay is ensured exactly once, as a manual refresh.
    EXPECT_EQ(w.ensured, std::vector<LanOperation>{LanOperation::manual_refresh});
    ASSERT_EQ(w.changes.size(), 1u);
    // One connection change is applied, and it is not a public probe because the fields now name
    // the LAN relay.
    EXPECT_FALSE(w.changes[0].public_probe);

    const std::string log = read_text(w.data / "launcher-runtime.log");
    // The log records the path, the endpoint, and which authorization the package carries.
    EXPECT_NE(log.find("agent_package generated path=" + setup.string() +
                       " endpoint=192.168.1.20:38580 authorization=legacy-lan-token"),
              std::string::npos)
        << log;
    // The fields now name the LAN relay and are saved.
    EXPECT_EQ(w.port.text(ControlId::server_edit), u"192.168.1.20:38580");
    // The token field now points at the LAN server's token file, and the settings are saved to the
    // client config.
    EXPECT_EQ(fs::path(w.port.text(ControlId::token_file_edit)),
              lan_server_token_path(w.window.context));
    EXPECT_NE(read_text(w.data / "client.public.conf").find("192.168.1.20:38580"),
              std::string::npos);

    const std::u16string path = setup.u16string();
    EXPECT_EQ(w.status(),
              u"被控端 EXE 已生成，已在文件夹中选中 / Agent EXE generated and "
              u"selected in the file manager: " +
                  path);
    ASSERT_EQ(w.port.boxes.size(), 1u);
    EXPECT_EQ(w.port.boxes[0].icon, MessageBoxIcon::information);
    EXPECT_EQ(w.port.boxes[0].caption, product_display_name(BuildFlavor::control));
    // The box text starts with the generated path followed by a blank line.
    EXPECT_EQ(w.port.boxes[0].text.rfind(
                  u"已生成被控端 EXE / Agent EXE generated:\r\n" + path + u"\r\n\r\n", 0),
              0u);
    // The LAN relay was ready, so there is no reason line.
    EXPECT_EQ(w.port.boxes[0].text.find(u"原因 / Reason"), std::u16string::npos);
}

TEST(GenerateAgentSetup, APublicRelayPackageKeepsTheFieldsAndNamesWhyTheLanRelayIsMissing) {
    SetupWindow w;
    w.use_public_relay();
    // With the LAN relay unavailable and the reveal failing, generation still succeeds.
    w.lan_ready = false;
    w.lan_failure = "port 38580 is taken";
    w.reveal.succeed = false;
    generate_agent_setup(w.window, w.reveal);

    ASSERT_TRUE(fs::exists(w.setup_path())) << wide_to_utf8(w.status());
    ASSERT_EQ(w.changes.size(), 1u);
    // This is a public probe, because the fields name a public relay.
    EXPECT_TRUE(w.changes[0].public_probe);
    // The logged endpoint is the trimmed server text, while the field keeps its spaces.
    EXPECT_NE(read_text(w.data / "launcher-runtime.log")
                  .find(" endpoint=127.0.0.1:45000 authorization=legacy-lan-token"),
              std::string::npos);
    // Saved as they stand: the public relay stays in the server field.
    EXPECT_EQ(w.port.text(ControlId::server_edit), u"  127.0.0.1:45000 ");
    EXPECT_TRUE(fs::exists(w.data / "client.public.conf"));
    EXPECT_EQ(w.status(),
              u"被控端 EXE 已生成，但未能自动打开文件夹 / Agent EXE generated, but "
              u"the file manager could not be opened: " +
                  w.setup_path().u16string());
    ASSERT_EQ(w.port.boxes.size(), 1u);
    const std::u16string& text = w.port.boxes[0].text;
    const std::u16string reason = u"\r\n原因 / Reason: port 38580 is taken";
    ASSERT_GE(text.size(), reason.size());
    // The box ends with the reason the LAN relay could not be started.
    EXPECT_EQ(text.substr(text.size() - reason.size()), reason);
}

TEST(GenerateAgentSetup, AnAccountPackageUsesTheCentralRelayAndLeavesTheLanRelayAlone) {
    SetupWindow w;
    auto api = std::make_shared<testing::FakeAccountApi>();
    w.window.account_session = testing::signed_in_session(api, w.data);
    w.window.release_config = testing::central_relay_config("127.0.0.1:45001");
    // Rewrites the runtime with the hash of the release config, so that the manifest matches the
    // central relay configuration.
    test_support::write_agent_runtime(w.runtime,
                                      account::release_config_sha256(*w.window.release_config));
    generate_agent_setup(w.window, w.reveal);

    ASSERT_TRUE(fs::exists(w.setup_path())) << wide_to_utf8(w.status());
    // An account package neither starts the LAN relay nor changes the connection.
    EXPECT_TRUE(w.ensured.empty());
    EXPECT_TRUE(w.changes.empty());
    // The endpoint comes from the release config, and the authorization is the account host lease.
    EXPECT_NE(read_text(w.data / "launcher-runtime.log")
                  .find(" endpoint=127.0.0.1:45001 authorization=account-host-lease"),
              std::string::npos);
    // The fields are left as they were and nothing is saved.
    EXPECT_FALSE(fs::exists(w.data / "client.public.conf"));
    EXPECT_EQ(w.port.text(ControlId::server_edit), u"");
    EXPECT_EQ(w.reveal.shown, std::vector<fs::path>{w.setup_path()});
    ASSERT_EQ(w.port.boxes.size(), 1u);
    EXPECT_EQ(w.port.boxes[0].icon, MessageBoxIcon::information);
}

TEST(GenerateAgentSetup, FailuresShowTheOperationFailedTextAndWriteNoSetup) {
    struct Case {
        const char* name;
        bool with_manifest;
        bool half_filled_fields;
        const char16_t* message_part;
    };
    // Two failures: a missing manifest, and a server filled in without a token file.
    for (const Case& c : {Case{"no manifest", false, false, u"manifest was not found"},
                          Case{"server without token", true, true,
                               u"Server and Token file must either both be empty or both be "
                               u"filled."}}) {
        SCOPED_TRACE(c.name);
        SetupWindow w(c.with_manifest);
        // Only the server is filled, leaving the token file field empty.
        if (c.half_filled_fields) w.port.set_text(ControlId::server_edit, u"10.0.0.5:38580");
        generate_agent_setup(w.window, w.reveal);

        // On failure, nothing is written, revealed or saved.
        EXPECT_FALSE(fs::exists(w.setup_path()));
        EXPECT_TRUE(w.reveal.shown.empty());
        EXPECT_FALSE(fs::exists(w.data / "client.public.conf"));
        const std::u16string prefix = u"操作失败 / Operation failed:\r\n";
        EXPECT_EQ(w.status().rfind(prefix, 0), 0u) << wide_to_utf8(w.status());
        EXPECT_NE(w.status().find(c.message_part), std::u16string::npos)
            << wide_to_utf8(w.status());
        ASSERT_EQ(w.port.boxes.size(), 1u);
        // The box repeats the status text, with the error icon and the product caption.
        EXPECT_EQ(w.port.boxes[0].text, w.status());
        EXPECT_EQ(w.port.boxes[0].icon, MessageBoxIcon::error);
        EXPECT_EQ(w.port.boxes[0].caption, product_display_name(BuildFlavor::control));
    }
}

}  // namespace
}  // namespace brenmarlow::launcher
