/*
 * Exercises the single-instance lock and the activation hand-off between two starts of one
 * product. A SingleInstanceGuard built on a folder and a name either owns the lock or does not.
 * The owner listens on a socket file named after the lock, and a non-owner's activate_owner sends
 * a request there that runs the owner's handler. Further tests pin down where the lock folder
 * lives, how lock names are formed from product and user, and how InstanceActivation holds
 * activations that arrive before a handler is set.
 */
#include "launcher/entry/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>

#include "launcher/instance_activation.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::launcher {
namespace {

namespace fs = std::filesystem;

// Counts activations and lets the test wait for the next one.
class ActivationCounter {
  public:
    // Runs on the listener's side, so the count is raised under the mutex and every waiter is
    // woken to recheck its target.
    void operator()() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    // Returns true once at least count activations have been seen, false if ten seconds pass
    // first; waiting on a running total means an activation that landed before the call is not
    // missed.
    bool wait_for(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= count; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// Opens a fresh sequenced-packet connection and sends one message as a single record, bypassing
// the guard's own request so a test can send any text.
void send_raw(const fs::path& socket_path, std::string_view message) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path.c_str());
    // A failed ASSERT here returns from this helper only; the test is already marked failed but
    // keeps running.
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(message.size()));
}

TEST(SingleInstanceTest, ASecondStartFindsTheLockAndBringsTheFirstForward) {
    test_support::TemporaryDirectory folder;
    // A socket file left by a launcher that crashed must not stop the next one listening.
    std::ofstream(folder.file("BrenmarlowShare.x.sock")) << "stale";
    ActivationCounter counter;
    {
        SingleInstanceGuard first(folder.path(), "BrenmarlowShare.x");
        ASSERT_TRUE(first.owner());
        // listen succeeds although a leftover file already sat at the socket path, so such a file
        // is not taken for a live owner.
        ASSERT_TRUE(first.listen([&counter] { counter(); }));
        struct stat status {};
        ASSERT_EQ(::stat(first.socket_path().c_str(), &status), 0);
        // The permission bits must be exactly read/write for the owner, so no other user can
        // connect.
        EXPECT_EQ(status.st_mode & 0777, 0600U);

        SingleInstanceGuard second(folder.path(), "BrenmarlowShare.x");
        EXPECT_FALSE(second.owner());
        // A non-owner cannot listen; it can only forward a request, and the owner's counter
        // reaching 1 shows the handler ran.
        EXPECT_FALSE(second.listen([] {}));
        EXPECT_TRUE(second.activate_owner());
        EXPECT_TRUE(counter.wait_for(1));

        // Only the exact request counts; the listener goes on serving after a bad one.
        send_raw(first.socket_path(), "activate-now");
        send_raw(first.socket_path(), "activate");
        EXPECT_TRUE(counter.wait_for(2));
        // The malformed message was dropped and the listener kept serving: two activations in
        // total, not three.
        EXPECT_EQ(counter.count(), 2);

        // Another product keeps its own lock.
        SingleInstanceGuard other(folder.path(), "BrenmarlowControl");
        EXPECT_TRUE(other.owner());
    }
    // Leaving the block destroys all three guards; the owner's socket file goes with it and a new
    // guard gets the lock.
    EXPECT_FALSE(fs::exists(folder.file("BrenmarlowShare.x.sock")));
    SingleInstanceGuard after(folder.path(), "BrenmarlowShare.x");
    EXPECT_TRUE(after.owner()) << "the lock went with its holder";
}

TEST(SingleInstanceTest, AnOwnerThatDoesNotListenLetsTheSecondGiveUp) {
    test_support::TemporaryDirectory folder;
    SingleInstanceGuard first(folder.path(), "BrenmarlowControl");
    ASSERT_TRUE(first.owner());
    SingleInstanceGuard second(folder.path(), "BrenmarlowControl");
    // The owner never called listen, so the request has no receiver; the small arguments keep the
    // give-up quick and the call returns false.
    EXPECT_FALSE(second.activate_owner(3, std::chrono::milliseconds(1)));
}

TEST(SingleInstanceTest, TheFolderIsTheRuntimeFolderElseTheDataFolder) {
    test_support::TemporaryDirectory folder;
    const fs::path runtime = fs::path(folder.path()) / "run";
    fs::create_directory(runtime);
    // The runtime folder is made owner-only, the state in which single_instance_folder accepts it
    // below.
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path data = fs::path(folder.path()) / "data" / "Brenmarlow";
    std::map<std::string, std::string> variables{{"XDG_RUNTIME_DIR", runtime.string()},
                                                 {"TMPDIR", folder.path()}};
    const platform::EnvironmentLookup environment =
        [&variables](std::string_view name) -> std::optional<std::string> {
        const auto found = variables.find(std::string(name));
        if (found == variables.end()) return std::nullopt;
        return found->second;
    };
    // With a usable XDG_RUNTIME_DIR the lock folder is a brenmarlow folder beneath it, and the
    // data folder is not created.
    EXPECT_EQ(single_instance_folder(data, environment), runtime / "brenmarlow");
    EXPECT_FALSE(fs::exists(data));

    variables.erase("XDG_RUNTIME_DIR");
    // Without XDG_RUNTIME_DIR the data folder itself is returned, now created and open to the
    // owner only.
    EXPECT_EQ(single_instance_folder(data, environment), data);
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
    // No temporary folder is left behind by the refused runtime choice.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path())) ++entries;
    EXPECT_EQ(entries, 2U);  // run and data
}

TEST(SingleInstanceTest, NamesFollowTheProductAndTheUser) {
    // The control product's name is used unchanged, while the share product's name gets a per-user
    // suffix starting ".sid-".
    EXPECT_EQ(single_instance_name(u"BrenmarlowControl"), "BrenmarlowControl");
    EXPECT_TRUE(single_instance_name(u"BrenmarlowShare").starts_with("BrenmarlowShare.sid-"));
    // The agent's front end never shares a lock with the user's own copy.
    const std::string agent = single_instance_name(u"BrenmarlowShare", true);
    // "BrenmarlowShare." is 16 characters, so substr(16) is the per-user part from "sid-" on; the
    // agent name puts "agent." before that same part.
    EXPECT_EQ(agent,
              "BrenmarlowShare.agent." + single_instance_name(u"BrenmarlowShare").substr(16));
    // An unknown product and a name in another letter case both yield an empty name.
    EXPECT_EQ(single_instance_name(u"BrenmarlowLauncher"), "");
    EXPECT_EQ(single_instance_name(u"brenmarlowshare"), "");
}

TEST(InstanceActivationTest, AnActivationBeforeTheWindowIsDeliveredWhenItSetsItsHandler) {
    InstanceActivation activation;
    int raised = 0;
    activation.activate();
    activation.activate();
    activation.set_handler([&raised] { ++raised; });
    // Two activations made before set_handler reach the handler as one call; after clear_handler
    // further activations no longer reach it.
    EXPECT_EQ(raised, 1) << "pending activations fold into one";
    activation.activate();
    EXPECT_EQ(raised, 2);
    activation.clear_handler();
    activation.activate();
    EXPECT_EQ(raised, 2);
}

}  // namespace
}  // namespace brenmarlow::launcher
