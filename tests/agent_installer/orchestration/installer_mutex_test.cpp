/*
 * Tests the installer mutex: a lock file in a given folder that one guard holds at a time,
 * released when the guard is destroyed and taken over once its holder dies. refusal() tries to
 * acquire and release at once, returning the refusal message or "(taken)".
 */
#include "agent_installer/orchestration/installer_mutex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "tests/support/temporary_directory.h"

namespace brenmarlow::agent_installer {
namespace {

std::string refusal(const std::filesystem::path& folder) {
    try {
        const InstallerMutexGuard guard = acquire_installer_mutex(folder);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(taken)";
}

const std::string already_running = "Another Brenmarlow Agent installer is already running.";

TEST(InstallerMutex, OneInstallerAtATime) {
    test_support::TemporaryDirectory folder;
    {
        const InstallerMutexGuard first = acquire_installer_mutex(folder.path());
        EXPECT_EQ(refusal(folder.path()), already_running);
    }
    // The lock file stays after release; only the hold is dropped.
    EXPECT_EQ(refusal(folder.path()), "(taken)");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder.path()) /
                                        installer_lock_name));
    // A missing folder is not created: acquiring fails.
    EXPECT_EQ(refusal(std::filesystem::path(folder.path()) / "missing"),
              "Could not create the global Brenmarlow Agent installer mutex.");
}

TEST(InstallerMutex, AKilledInstallersLockIsTakenOver) {
    test_support::TemporaryDirectory folder;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child takes the lock and blocks for good; the pipe tells the parent the lock is held
    // before it checks.
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::close(ready[0]);
        try {
            const InstallerMutexGuard guard = acquire_installer_mutex(folder.path());
            const char taken = 1;
            (void)!::write(ready[1], &taken, 1);
            while (true) {
                ::pause();
            }
        } catch (...) {
            ::_exit(2);
        }
    }
    ::close(ready[1]);
    char taken = 0;
    ASSERT_EQ(::read(ready[0], &taken, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(refusal(folder.path()), already_running);

    // Once the holder is killed and reaped, the lock can be taken although its file remains.
    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_EQ(refusal(folder.path()), "(taken)");
}

}  // namespace
}  // namespace brenmarlow::agent_installer
