// The agent program as a process: its argument table, the start that refuses a new identity;
// and the checks of the helper's arguments and of client.public.conf.

#include <gtest/gtest.h>

#include <filesystem>

#include "agent_service/entry/agent_service_program.h"
#include "agent_service/entry/client_config_check.h"
#include "agent_service/entry/pairing_display.h"
#include "agent_service/entry/service_run.h"
#include "agent_common/identity/persistent_device_identity.h"
#include "tests/support/notify_socket.h"
#include "tests/support/program_process.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/test_support.h"
#include "tests/support/throwaway_root.h"

namespace brenmarlow::agent_service {
namespace {

namespace fs = std::filesystem;
using test_support::ProgramProcess;
using test_support::ThrowawayRoot;

// Each case runs the built agent binary as its own process with the throwaway root's environment,
// and the service manager is forced to plain. Usage errors exit with 2 and print the installer
// hint. Helper failures exit with 1. Nothing is ever written to standard output.
TEST(AgentProgram, ArgumentTable) {
    ThrowawayRoot root;
    std::vector<std::string> environment = root.environment();
    environment.push_back("BRENMARLOW_SERVICE_MANAGER=plain");
    // Usage errors print exactly the installer hint plus a newline, so the comparison on standard
    // error is whole, not a prefix match.
    const std::string hint = std::string(installer_hint) + "\n";
    const std::string failed = "卸载失败 / Uninstall failed:\n\n";
    struct Case {
        std::vector<std::string> arguments;
        int exit_code;
        std::string err;  // what standard error starts with
    };
    // Any extra argument turns a valid form into a usage error with exit 2: "--version x" fails,
    // and so does a fourth helper argument. A helper whose arguments parse but are rejected exits
    // with 1 and stays silent unless its flag is "1".
    const std::vector<Case> cases{
        {{}, 2, hint},
        {{"--service"}, 2, hint},
        {{"--version"}, 0, ""},
        {{"--self-test"}, 0, ""},
        {{"--version", "x"}, 2, hint},
        {{"--uninstall-helper", "12x", "0"}, 1, ""},
        {{"--uninstall-helper", "0", "0"}, 1, ""},
        {{"--uninstall-helper", "4294967296", "0"}, 1, ""},
        {{"--uninstall-helper", "", "0"}, 1, ""},
        {{"--uninstall-helper", "5", "2"}, 1, ""},
        {{"--uninstall-helper", "5", "1", "x"}, 2, hint},
        // Interactive: the failure box, on standard error without a display.
        {{"--uninstall-helper", "0", "1"},
         1,
         "Brenmarlow被控端 / Brenmarlow Agent\n" + failed +
             "Agent uninstall helper parent process id is invalid.\n"},
    };
    for (const Case& c : cases) {
        std::string trace;
        // Brackets make empty arguments visible in the trace, so the "" pid case reads as
        // [--uninstall-helper][][0].
        for (const auto& argument : c.arguments) trace += "[" + argument + "]";
        SCOPED_TRACE(trace);
        ProgramProcess program(BRENMARLOW_AGENT_SERVICE_BINARY, c.arguments, environment);
        EXPECT_EQ(program.wait_exit(), c.exit_code);
        EXPECT_EQ(program.out(), "");
        EXPECT_EQ(program.err(), c.err);
    }
}

// parse_helper_arguments checks the interaction flag first, then elevation, then the parent pid.
// In the first two cases the pid is valid and only the earlier check can fail, which pins that
// order.
TEST(AgentProgram, HelperArgumentsAreCheckedInOrder) {
    struct Case {
        std::string pid;
        std::string flag;
        bool elevated;
        std::string error;  // empty: accepted
    };
    // 4294967295 is accepted and 4294967296 is refused, so the pid must fit in 32 bits. Text that
    // does not start with digits, or that overflows the conversion, surfaces as the conversion's
    // own exception, whose message the cases expect to read "stoull". Trailing garbage such as
    // "5x" or a zero gets the helper's own "invalid" message.
    const std::vector<Case> cases{
        {"5", "2", true, "Agent uninstall helper interaction flag is invalid."},
        {"5", "1", false, "Agent uninstall helper is not running as administrator."},
        {"", "0", true, "Agent uninstall helper parent process id is missing."},
        {"5x", "0", true, "Agent uninstall helper parent process id is invalid."},
        {"0", "0", true, "Agent uninstall helper parent process id is invalid."},
        {"4294967296", "0", true, "Agent uninstall helper parent process id is invalid."},
        {"abc", "0", true, "stoull"},
        {"99999999999999999999", "0", true, "stoull"},
        {"4294967295", "1", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pid + "/" + c.flag);
        try {
            const HelperArguments parsed = parse_helper_arguments(c.pid, c.flag, c.elevated);
            // A case that expects an error but parses fails here, because its error text is not
            // empty.
            EXPECT_EQ(c.error, "");
            // The only accepted case passes flag "1", so a successful parse must report
            // interactive.
            EXPECT_TRUE(parsed.interactive);
        } catch (const std::exception& failure) {
            EXPECT_EQ(failure.what(), c.error);
        }
    }
}

// Both refusing-service tests expect this exact last log event, whatever the cause; the reason
// appears only on standard error.
const std::string fatal_line =
    "service_fatal / 共享服务致命错误 error_code=0 category=service_start_or_runtime_failure\r\n";

// The last line of the service log without its time and process id.
std::string last_log_event(const ThrowawayRoot& root) {
    const std::string log =
        test_support::file_bytes(root.program_data() / "Logs" / "agent-service.log");
    // Searching back from size-2 skips the log's own trailing newline, so the line before it is
    // found. For "a\nb\n" the search starts at index 2, finds index 1 and yields "b\n". A log
    // shorter than two bytes is searched from 0, and if no newline is found the whole log is
    // taken.
    const std::size_t start = log.rfind('\n', log.size() < 2 ? 0 : log.size() - 2);
    const std::string line = log.substr(start == std::string::npos ? 0 : start + 1);
    const std::size_t pid = line.find(" service_pid=");
    // Searching from pid+1 skips the space before service_pid=, so this finds the space that ends
    // its value. A line without that field is returned whole.
    const std::size_t event = pid == std::string::npos ? pid : line.find(' ', pid + 1);
    return event == std::string::npos ? line : line.substr(event + 1);
}

// The service is started under a notify socket, so its STATUS messages can be read in order:
// starting with a ten-second timeout extension, then stopped after the failure.
TEST(AgentProgram, ServiceRefusesAnIdentityItWouldHaveToMake) {
    ThrowawayRoot root;
    test_support::NotifySocket notify((root.root() / "notify").string());
    std::vector<std::string> environment = root.environment();
    environment.push_back(notify.environment());
    ProgramProcess program(BRENMARLOW_AGENT_SERVICE_BINARY, {"--service"}, environment);
    EXPECT_EQ(notify.receive(), "STATUS=Starting\nEXTEND_TIMEOUT_USEC=10000000");
    EXPECT_EQ(program.wait_exit(), 1);
    EXPECT_EQ(notify.receive(), "STATUS=Stopped after a failure");
    // The identity was made and rolled back: its folders are there, no device id or key is.
    for (const char* folder : {"Identity", "Keys"}) {
        const fs::path path = root.program_data() / folder;
        // The folders must exist and be empty, which shows the identity was created and then
        // removed rather than never attempted.
        EXPECT_TRUE(fs::exists(path) && fs::is_empty(path)) << folder;
    }
    // The control socket answered while starting; its file stays once the service is gone.
    EXPECT_TRUE(fs::is_socket(root.control_socket()));
    EXPECT_EQ(last_log_event(root), fatal_line);
    EXPECT_NE(program.err().find("Agent device identity was absent after installation"),
              std::string::npos)
        << program.err();
}

// The identity created here gets its own device id, which is not the fixed id written into
// client.public.conf. The binary is copied into the Agent folder so that it runs from the folder
// holding that configuration.
TEST(AgentProgram, ServiceRefusesAConfigurationNamingAnotherDevice) {
    ThrowawayRoot root;
    const auto made = identity::PersistentDeviceIdentity::load_or_create(
        identity::agent_identity_options(root.program_data()));
    const fs::path agent = root.program_data() / "Agent";
    fs::create_directories(agent);
    fs::copy_file(BRENMARLOW_AGENT_SERVICE_BINARY, agent / "BrenmarlowAgentService");
    root.write_file(agent / "client.public.conf",
                    "device_id=0b9d9c1e-8f7a-4c39-9a3e-5a1c0e2b7d41\n", 0644);
    test_support::NotifySocket notify((root.root() / "notify").string());
    std::vector<std::string> environment = root.environment();
    environment.push_back(notify.environment());
    ProgramProcess program((agent / "BrenmarlowAgentService").string(), {"--service"}, environment);
    EXPECT_EQ(program.wait_exit(), 1);
    // The log keeps its fixed line; only root's standard error says why.
    EXPECT_EQ(last_log_event(root), fatal_line);
    EXPECT_NE(program.err().find("Protected Agent configuration does not match its persisted "
                                 "P-256 device identity."),
              std::string::npos)
        << program.err();
}

// The same folder is rewritten for each case. verify_client_public_config either returns, or
// throws runtime_error with the exact message.
TEST(ClientConfigCheck, OnlyOneMatchingDeviceIdLinePasses) {
    test_support::TemporaryDirectory folder;
    const std::string id = "0b9d9c1e-8f7a-4c39-9a3e-5a1c0e2b7d41";
    const std::string mismatch =
        "Protected Agent configuration does not match its persisted P-256 device identity.";
    struct Case {
        std::string content;
        std::string error;  // empty: passes
    };
    // The rules these cases cover: other keys and blank lines are ignored. Leading whitespace, a
    // trailing comment and CRLF around the line are tolerated. A second device_id line is a
    // duplicate even when the first is empty. A space after '=', a key in another case, or a
    // commented-out line all count as a mismatch, not as missing. Empty content and 65537 bytes
    // are both invalid sizes.
    const std::vector<Case> cases{
        {"relay=1\ndevice_id=" + id + "\n", ""},
        {"  \t\n \tdevice_id=" + id + " \t# the agent's\r\n", ""},
        {"device_id=\ndevice_id=" + id + "\n",
         "Protected Agent client configuration duplicates device_id."},
        {"device_id= " + id + "\n", mismatch},
        {"Device_ID=" + id + "\n", mismatch},
        {"# device_id=" + id + "\n", mismatch},
        {"", "Protected Agent client configuration has invalid size."},
        {std::string(65537, '#'), "Protected Agent client configuration has invalid size."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 60));
        folder.write("client.public.conf", c.content, 0644);
        try {
            verify_client_public_config(folder.path(), id);
            EXPECT_EQ(c.error, "");
        } catch (const std::runtime_error& failure) {
            EXPECT_EQ(failure.what(), c.error);
        }
    }
    const std::string unsafe = "Protected Agent client configuration is missing or unsafe.";
    fs::remove(folder.file("client.public.conf"));
    // A directory in the file's place gives the missing-or-unsafe message. The rethrow lets
    // EXPECT_THROW also confirm the exception type.
    fs::create_directory(folder.file("client.public.conf"));
    EXPECT_THROW(
        {
            try {
                verify_client_public_config(folder.path(), id);
            } catch (const std::runtime_error& failure) {
                EXPECT_EQ(failure.what(), unsafe);
                throw;
            }
        },
        std::runtime_error);
    fs::remove(folder.file("client.public.conf"));
    folder.write("real.conf", "device_id=" + id + "\n", 0644);
    // A symbolic link to a file with the right content is still refused; only the exception type
    // is checked, not its message.
    fs::create_symlink(folder.file("real.conf"), folder.file("client.public.conf"));
    EXPECT_THROW(verify_client_public_config(folder.path(), id), std::runtime_error);
}

TEST(PairingDisplay, RefusesCodesAndFingerprintsOutsideTheirAlphabets) {
    // The accepted code uses uppercase letters, digits from 2 and hyphens. The accepted
    // fingerprint mixes cases, digits, '-' and '_'.
    EXPECT_NO_THROW(pairing_message("ABCD-2345-WXYZ", "Ab-09_z"));
    // Refused codes: a lowercase letter, the digit 1, empty, and 65 characters. Refused
    // fingerprints: '+', '/', empty, and 129 characters.
    for (const auto& [code, fingerprint] :
         std::vector<std::pair<std::string, std::string>>{{"ABCd", "F"},
                                                          {"AB1C", "F"},
                                                          {"", "F"},
                                                          {std::string(65, 'A'), "F"},
                                                          {"ABC", "a+b"},
                                                          {"ABC", "a/b"},
                                                          {"ABC", ""},
                                                          {"ABC", std::string(129, 'a')}}) {
        SCOPED_TRACE(code + " " + fingerprint);
        EXPECT_THROW(pairing_message(code, fingerprint), std::invalid_argument);
    }
    // The round trip keeps newlines in the text but returns only "T" from the title "T\nx", so
    // nothing after a newline in a title survives.
    const auto [title, text] =
        parse_show_message_input(show_message_input("T\nx", "line 1\nline 2"));
    EXPECT_EQ(title, "T");
    EXPECT_EQ(text, "line 1\nline 2");
}

}  // namespace
}  // namespace brenmarlow::agent_service
