// The agent's uninstall in a throwaway root: what the helper removes and keeps, the protected
// executable, the desktop entry, and the elevation through a pkexec stand-in.

#include "agent_service/uninstall/agent_uninstall.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "agent_common/autostart/run_value.h"
#include "agent_common/service/agent_service_registration.h"
#include "agent_service/entry/agent_service_program.h"
#include "tests/support/throwaway_root.h"

namespace brenmarlow::agent_service {
namespace {

namespace fs = std::filesystem;
using test_support::ThrowawayRoot;

constexpr uid_t nobody = 65534;

// Collects every dialog text in the order shown so one vector comparison checks the whole
// sequence. Questions get an "ask: " prefix to tell them apart from plain messages, and answer is
// the reply to every question.
class RecordingPresenter final : public MessagePresenter {
  public:
    bool answer = true;
    std::vector<std::string> shown;
    // The title is ignored; only the text is recorded, so the expected lists in the tests hold
    // texts alone.
    bool ask_yes_no(const std::string&, const std::string& text) override {
        shown.push_back("ask: " + text);
        return answer;
    }
    void show(const std::string&, const std::string& text, MessageIcon) override {
        shown.push_back(text);
    }
};

// An unopened stream copies nothing, so a missing file yields an empty string and a comparison
// fails instead of the test throwing.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test gets a fresh ThrowawayRoot. The throwaway usr/share comes first in XDG_DATA_DIRS, so
// the desktop entry is written inside the root, and BRENMARLOW_PROGRAM_DATA points the agent's
// data folder into it as well.
class UninstallTest : public ::testing::Test {
  protected:
    // The initializer reads root.root(), which works only because root is declared before
    // environment_ and members are built in declaration order.
    UninstallTest()
        : environment_({{"XDG_DATA_DIRS", (root.root() / "usr" / "share").string() + ":/usr/share"},
                        {"BRENMARLOW_PROGRAM_DATA", root.program_data().string()}}) {}

    fs::path data() const { return root.program_data(); }
    // The one location verify_protected_service_executable accepts, as
    // OnlyTheProtectedExecutableMayUninstall shows, so every context built here passes that check.
    fs::path executable() const { return data() / "Agent" / service_program_name; }
    // A second home, apart from root.home(), so the autostart entry of root and that of the
    // session user are two different files.
    fs::path user_home() const { return root.root() / "nobody"; }

    // An installed agent: the program, the service registered and running (a stand-in), logs,
    // the identity folders, autostart entries of root and of the session user, the socket file.
    void install() {
        root.write_file(executable(), "#!/bin/sh\n", 0755);
        root.write_file(data() / "Agent" / "client.public.conf", "device_id=x\n", 0644);
        root.write_file(data() / "AgentInstaller.log", "log\n", 0600);
        root.write_file(data() / "Logs" / "agent-service.log", "line\n", 0600);
        root.write_file(data() / "Logs" / "agent-service.log.previous", "line\n", 0600);
        // The identity data the helper must leave in place;
        // HelperRemovesTheAgentAndKeepsItsIdentity checks that each survives.
        for (const char* kept : {"Identity/device-id", "Authorization/binding.v1", "Keys/key",
                                 "Sessions/65534/AgentReceived/file"})
            root.write_file(data() / kept, "kept\n", 0600);
        root.write_file(root.home() / ".config" / "autostart" /
                            std::string(agent_installer::autostart_entry_name),
                        "x", 0644);
        root.write_file(user_home() / ".config" / "autostart" /
                            std::string(agent_installer::autostart_entry_name),
                        "x", 0644);
        // The session user's folders get the nobody uid and gid. Changing owners needs root, which
        // is why the tests that call install() skip otherwise.
        for (const fs::path& folder :
             {user_home(), user_home() / ".config", user_home() / ".config" / "autostart"})
            ASSERT_EQ(::chown(folder.c_str(), nobody, nobody), 0);
        // The home is then open only to its owner and to root, as in the session the context
        // reports.
        ASSERT_EQ(::chmod(user_home().c_str(), 0700), 0);
        // With this fixture's XDG_DATA_DIRS the entry lands at entry(), and a record of where it
        // was written is kept in the data folder.
        register_uninstall_entry(executable(), data());
        // Binding makes a real socket inode at the control socket path, so the helper meets the
        // same kind of file it would find on a live install.
        make_socket_file(root.control_socket());

        // The unit lives in the plain manager's data()/services folder. An ASSERT failing inside
        // install() returns only from install(); the failure is still recorded and the test body
        // goes on.
        platform::ServiceDefinition definition;
        definition.command = {STAND_IN_SERVICE_PROGRAM, "ready"};
        definition.account = "root";
        manager().create_or_update(unit, definition);
        manager().start(unit);
        // Polls every 20 ms for up to 20 s until the unit reports running, so the helper has a
        // started service to stop.
        ASSERT_EQ(platform::wait_for_service_activity(
                      manager(), unit, platform::ServiceActivity::running, std::chrono::seconds(20),
                      std::chrono::milliseconds(20))
                      .outcome,
                  platform::ServiceWaitOutcome::reached);
    }

    // Closing the descriptor leaves the socket file on disk, since a Unix socket's path is not
    // removed on close.
    static void make_socket_file(const fs::path& path) {
        fs::create_directories(path.parent_path());
        const int socket = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most sun_path minus one byte, so the zeroed address keeps a terminating NUL.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(socket);
    }

    // Made on first use and reused for the test. The managers from context() are separate objects
    // over the same services folder, so this one sees what the helper changed.
    platform::ServiceManager& manager() {
        if (!manager_) manager_ = platform::make_plain_service_manager(data() / "services");
        return *manager_;
    }

    // The context handed to the helper: elevated is true, and the active session is always the
    // nobody user with home user_home() and display ":1". ElevationThroughPkexecAndItsCancel turns
    // elevated off to take the pkexec path.
    UninstallContext context() {
        UninstallContext made;
        // Each call makes a new manager over data()/services.
        made.service_manager = [this] {
            return platform::make_plain_service_manager(data() / "services");
        };
        made.active_session = [this] {
            return std::optional<platform::ActiveSession>(platform::ActiveSession{
                "c1", nobody, nobody, "nobody", user_home(), ":1", "", "", 0});
        };
        made.executable = executable();
        made.data_directory = data();
        made.control_socket = root.control_socket().string();
        made.own_home = root.home();
        made.elevated = true;
        return made;
    }

    // The desktop entry the service writes with this fixture's XDG_DATA_DIRS.
    fs::path entry() const {
        return root.root() / "usr" / "share" / "applications" / uninstall_desktop_entry_name;
    }

    // The helper, with a process that ends soon standing for the uninstaller that started it.
    void run_helper() {
        // The child sleeps 100 ms and exits; its pid is what the helper receives as the parent
        // process.
        const pid_t parent = ::fork();
        if (parent == 0) {
            ::usleep(100000);
            ::_exit(0);
        }
        UninstallContext made = context();
        // waitpid then reaps the child; its result is ignored.
        run_uninstall_helper(parent, made);
        ::waitpid(parent, nullptr, 0);
    }

    ThrowawayRoot root;
    test_support::ScopedEnvironment environment_;
    // The same unit name the helper removes, so query_definition and query_status look at that
    // service.
    const std::string unit = agent_installer::agent_service_settings.unit_name;
    std::unique_ptr<platform::ServiceManager> manager_;
};

TEST_F(UninstallTest, HelperRemovesTheAgentAndKeepsItsIdentity) {
    // install() changes owners with chown, which fails for any other account.
    if (::geteuid() != 0) GTEST_SKIP() << "acting as the session user needs root";
    install();
    ASSERT_TRUE(fs::exists(entry()));
    // Another file in Logs keeps the folder and therefore the data folder.
    root.write_file(data() / "Logs" / "other.log", "mine\n", 0600);
    run_helper();

    // The definition is gone and the service no longer runs: it was stopped as well as deleted.
    EXPECT_FALSE(manager().query_definition(unit).has_value());
    EXPECT_EQ(manager().query_status(unit).activity, platform::ServiceActivity::stopped);
    // symlink_status counts a dangling link as present, so a link left where a file was removed
    // still fails the check.
    for (const fs::path& gone :
         {entry(), data() / "Agent", data() / "AgentInstaller.log",
          data() / "Logs" / "agent-service.log", data() / "Logs" / "agent-service.log.previous",
          fs::path(root.control_socket()),
          root.home() / ".config" / "autostart" /
              std::string(agent_installer::autostart_entry_name),
          user_home() / ".config" / "autostart" /
              std::string(agent_installer::autostart_entry_name)})
        EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    // Logs/other.log survives, so the Logs folder and the data folder cannot have been removed
    // whole.
    for (const char* kept : {"Identity/device-id", "Authorization/binding.v1", "Keys/key",
                             "Sessions/65534/AgentReceived/file", "Logs/other.log"})
        EXPECT_TRUE(fs::exists(data() / kept)) << kept;
}

TEST_F(UninstallTest, HelperRemovesTheEntryWhereTheServiceWroteItWhateverItsCallersFolders) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as the session user needs root";
    install();
    ASSERT_TRUE(fs::exists(entry()));
    // A record that names anything but the entry removes nothing else.
    const fs::path other = root.write_file(
        root.root() / "usr" / "share" / "applications" / "other.desktop", "x", 0644);
    // Appends the other entry's path to the record, so the record names two files while only the
    // agent's entry may go.
    std::ofstream(data() / uninstall_entry_record_name, std::ios::app) << other.string() << "\n";
    // Root runs the uninstall from a shell whose data folders are others.
    test_support::ScopedEnvironment shell(
        {{"XDG_DATA_DIRS", (root.root() / "elsewhere" / "share").string()}});
    // The helper now runs with XDG_DATA_DIRS pointing at a folder where no entry exists, so it can
    // only find the entry through the record.
    run_helper();
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_TRUE(fs::exists(other));
    // The record itself is deleted once it has been used.
    EXPECT_FALSE(fs::exists(data() / uninstall_entry_record_name));
}

// Needs no root: only the path list and the removal of single targets run.
TEST_F(UninstallTest, ALinkAtTheInstallFolderGoesAsALink) {
    const fs::path elsewhere = root.root() / "elsewhere";
    root.write_file(elsewhere / "BrenmarlowAgentService", "keep", 0755);
    fs::create_directories(data());
    fs::create_directory_symlink(elsewhere, data() / "Agent");
    // The targets come from the data folder alone. data()/Agent is a link to a folder holding a
    // file, and removing it must drop the link, not the file behind it.
    const AgentUninstallPaths paths = agent_uninstall_paths(data());
    for (const fs::path& target : paths.targets) remove_uninstall_target(target);
    EXPECT_FALSE(fs::exists(fs::symlink_status(data() / "Agent")));
    EXPECT_EQ(read_text(elsewhere / "BrenmarlowAgentService"), "keep");
    // Absent targets are no failure.
    for (const fs::path& target : paths.targets) EXPECT_NO_THROW(remove_uninstall_target(target));
}

TEST_F(UninstallTest, OnlyTheProtectedExecutableMayUninstall) {
    root.write_file(executable(), "x", 0755);
    root.write_file(root.root() / "Desktop" / service_program_name, "x", 0755);
    // A lowercase agent folder exists, so the rejection of its path below comes from the case of
    // the name and not from a missing folder.
    fs::create_directories(data() / "agent");
    struct Case {
        fs::path executable;
        const char* error;  // nullptr: accepted
    };
    const std::string outside =
        "Agent uninstall was rejected because the service executable is outside the protected "
        "install directory.";
    // The second path reaches the same file through "." and "..", and it is accepted, so the check
    // compares resolved paths rather than raw text.
    const Case cases[] = {
        {executable(), nullptr},
        {data() / "Agent" / "." / ".." / "Agent" / service_program_name, nullptr},
        {root.root() / "Desktop" / service_program_name, outside.c_str()},
        {data() / "agent" / service_program_name, outside.c_str()},  // case matters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.executable.string());
        if (c.error == nullptr) {
            EXPECT_NO_THROW(verify_protected_service_executable(c.executable, data()));
        } else {
            try {
                verify_protected_service_executable(c.executable, data());
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& failure) {
                EXPECT_STREQ(failure.what(), c.error);
            }
        }
    }
    // A directory at the protected path is refused, so the check wants a regular file and not just
    // an existing entry.
    fs::remove(executable());
    fs::create_directory(executable());
    EXPECT_THROW(verify_protected_service_executable(executable(), data()), std::runtime_error);
    fs::remove(executable());
    // A link at the protected path to the outside copy is refused with the "missing or unsafe"
    // text rather than the "outside" text: the link is not followed.
    fs::create_symlink(root.root() / "Desktop" / service_program_name, executable());
    try {
        verify_protected_service_executable(executable(), data());
        ADD_FAILURE() << "a link was accepted";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(),
                     "The protected Agent service executable is missing or unsafe.");
    }
}

TEST_F(UninstallTest, DesktopEntryIsRewrittenWhole) {
    root.write_file(executable(), "x", 0755);
    // The path follows the first XDG_DATA_DIRS entry, here the throwaway usr/share.
    const fs::path entry = uninstall_desktop_entry_path();
    EXPECT_EQ(entry, root.root() / "usr" / "share" / "applications" / uninstall_desktop_entry_name);
    // A stale file with mode 0600 is there first. After registration both text and mode are new,
    // so the file is replaced, not appended to or kept.
    root.write_file(entry, "stale", 0600);
    register_uninstall_entry(executable(), data());
    const std::string text = read_text(entry);
    // Exec quotes the executable path and adds --uninstall; Path is the install folder.
    EXPECT_NE(text.find("\nExec=\"" + executable().string() + "\" --uninstall\n"),
              std::string::npos);
    EXPECT_NE(text.find("\nPath=" + (data() / "Agent").string() + "\n"), std::string::npos);
    struct stat written {};
    ASSERT_EQ(::stat(entry.c_str(), &written), 0);
    EXPECT_EQ(written.st_mode & 0777, 0644U);
    // Nothing left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()),
              1);
}

TEST_F(UninstallTest, ElevationThroughPkexecAndItsCancel) {
    root.write_file(executable(), "x", 0755);
    const fs::path stubs = root.root() / "stubs";
    const fs::path record = root.root() / "pkexec.args";
    struct Case {
        int pkexec_exit;
        bool interactive;
        int exit_code;
        const char* shown;  // the failure box, when one is shown
        const char* argument;
    };
    // Exit 126 from pkexec counts as a cancel and the program returns 1. Only the interactive run
    // shows the failure box; the quiet run and a successful pkexec show nothing.
    const Case cases[] = {
        {126, true, 1,
         "卸载失败 / Uninstall failed:\n\nAdministrator approval was cancelled; the Agent was not "
         "uninstalled.",
         "--uninstall-elevated"},
        {126, false, 1, nullptr, "--uninstall-elevated-quiet"},
        {0, false, 0, nullptr, "--uninstall-elevated-quiet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument + std::to_string(c.pkexec_exit));
        // The script in stubs writes its arguments to record and exits with the case's code. The
        // PATH set next puts stubs first, so it is the pkexec that gets found.
        root.write_file(stubs / "pkexec",
                        "#!/bin/sh\necho \"$@\" > " + record.string() + "\nexit " +
                            std::to_string(c.pkexec_exit) + "\n",
                        0755);
        const test_support::ScopedEnvironment path({{"PATH", stubs.string() + ":/usr/bin:/bin"}});
        RecordingPresenter presenter;
        ProgramSeams seams;
        // The seam must return an owned presenter while the test keeps RecordingPresenter to
        // inspect afterwards, so Forward passes each call on through a reference.
        seams.presenter = [&presenter] {
            struct Forward final : MessagePresenter {
                RecordingPresenter& to;
                explicit Forward(RecordingPresenter& target) : to(target) {}
                bool ask_yes_no(const std::string& t, const std::string& x) override {
                    return to.ask_yes_no(t, x);
                }
                void show(const std::string& t, const std::string& x, MessageIcon i) override {
                    to.show(t, x, i);
                }
            };
            return std::make_unique<Forward>(presenter);
        };
        // With elevated off, the program runs pkexec instead of removing anything itself.
        seams.uninstall_context = [this] {
            UninstallContext made = context();
            made.elevated = false;
            return made;
        };
        const int code =
            run_agent_service_program({c.interactive ? "--uninstall" : "--uninstall-quiet"}, seams);
        EXPECT_EQ(code, c.exit_code);
        // pkexec gets the executable and the elevated form of the mode: --uninstall-elevated for
        // an interactive run, --uninstall-elevated-quiet for a quiet one.
        EXPECT_EQ(read_text(record), executable().string() + " " + c.argument + "\n");
        std::vector<std::string> expected;
        // An interactive run asks for confirmation first; answer is true by default, so it goes on
        // to pkexec.
        if (c.interactive) expected.push_back(std::string("ask: ") + uninstall_confirm_text);
        if (c.shown != nullptr) expected.emplace_back(c.shown);
        EXPECT_EQ(presenter.shown, expected);
    }
}

}  // namespace
}  // namespace brenmarlow::agent_service
