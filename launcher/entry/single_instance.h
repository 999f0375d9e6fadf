#pragma once
// One running launcher per product (the sharing product: per user). The first start holds an
// exclusive flock on "<name>.lock" and listens on "<name>.sock" beside it; a later start finds
// the lock taken, sends "activate" through the socket and ends, and the first brings its window
// forward. Both ends check that the other side runs as the same user. The folder is
// $XDG_RUNTIME_DIR/brenmarlow, else the data folder: a fresh temporary folder could never be
// found by a second start. Lock and sockets are close-on-exec, so no child keeps the lock
// after the launcher has gone.
//
// Threading: the guard's owner calls every member; an owner that listens runs one listener
// thread, which calls the activation callback and is joined by the destructor.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/data_directories.h"
#include "platform/unique_fd.h"

namespace brenmarlow::launcher {

// "BrenmarlowControl", "BrenmarlowShare." + the per-user id, or empty (no guard) for any other
// product name. The front end the agent service starts (`agent_authorized`) has a lock of its
// own, "BrenmarlowShare.agent." + the id: a copy the user runs beside it must not make it exit.
std::string single_instance_name(std::u16string_view product, bool agent_authorized = false);

// $XDG_RUNTIME_DIR/brenmarlow when it is usable, else `data_directory` (created 0700).
// Throws std::filesystem::filesystem_error when the data folder cannot be made.
std::filesystem::path single_instance_folder(
    const std::filesystem::path& data_directory,
    const platform::EnvironmentLookup& environment = platform::process_environment);

inline constexpr std::string_view activate_request = "activate";

class SingleInstanceGuard {
  public:
    // Takes the lock when no other process holds it. Throws std::system_error when the lock
    // file cannot be opened or locked for any reason but another holder.
    SingleInstanceGuard(const std::filesystem::path& folder, const std::string& name);
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    bool owner() const noexcept { return lock_.get() >= 0; }
    const std::filesystem::path& socket_path() const noexcept { return socket_path_; }

    // Owner only: listens for activations; each "activate" from a process of this user calls
    // `on_activate` on the listener thread. False when the socket cannot be set up (the lock is
    // still held, only activation is lost).
    bool listen(std::function<void()> on_activate);

    // Not the owner: sends "activate" to the owner, trying again every `retry` while the owner
    // is still starting, at most `attempts` times. Whether the owner took it.
    bool activate_owner(int attempts = 20,
                        std::chrono::milliseconds retry = std::chrono::milliseconds(100)) const;

  private:
    void serve(std::function<void()> on_activate);

    std::filesystem::path lock_path_;
    std::filesystem::path socket_path_;
    platform::UniqueFd lock_;
    platform::UniqueFd listener_;
    platform::UniqueFd stop_read_;
    platform::UniqueFd stop_write_;
    std::thread thread_;
};

}  // namespace brenmarlow::launcher
