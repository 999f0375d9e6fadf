/*
 * Implements the per-product instance guard. The constructor tries the flock, and the owner's
 * listen() binds a SEQPACKET socket beside it and runs serve() on one thread. A second start's
 * activate_owner() connects to that socket and sends the fixed request. serve() waits on both the
 * listener and a stop pipe. The destructor writes one byte into the pipe, joins the thread, then
 * closes the listener and removes the socket file, in that order so the thread never polls a
 * closed descriptor.
 */
#include "launcher/entry/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "launcher/build_flavor.h"
#include "launcher/text_utilities.h"
#include "platform/exclusive_file_lock.h"
#include "platform/runtime_directory.h"
#include "platform/secret_file.h"

namespace brenmarlow::launcher {
namespace fs = std::filesystem;
namespace {

// How long serve() waits for an accepted peer's message before dropping it. Without this limit, a
// peer that connects and never sends would hold the single listener thread.
constexpr int peer_read_timeout_ms = 1000;

// Fails when the path plus its terminating null would not fit in sun_path, and the copy includes
// that null. With Linux's 108-byte sun_path, a 107-byte path fits and a 108-byte one does not.
std::optional<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof(address.sun_path)) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// SO_PEERCRED reports the credentials the peer had when it connected or listened. A failed query
// counts as a different user.
bool peer_is_same_user(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
           credentials.uid == ::geteuid();
}

// After a signal interruption, poll is retried with the full timeout again, so a wait can run
// longer than timeout_ms. Returns false on timeout or error.
bool wait_readable(int fd, int timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

}  // namespace

// Empty when single_instance_mutex_name gives nothing for the product. Only the sharing product
// gets the per-user id appended, with a separate agent prefix. Every other guarded product uses
// its own name as UTF-8.
std::string single_instance_name(std::u16string_view product, bool agent_authorized) {
    if (single_instance_mutex_name(product).empty()) {
        return {};
    }
    if (product == u"BrenmarlowShare") {
        return (agent_authorized ? "BrenmarlowShare.agent." : "BrenmarlowShare.") +
               wide_to_utf8(per_user_instance_id());
    }
    return wide_to_utf8(product);
}

// A runtime folder marked temporary is removed again, ignoring errors, because a second start
// would look elsewhere. That case, and a system_error from the lookup, both fall through to the
// data folder, and a failure to create it propagates.
fs::path single_instance_folder(const fs::path& data_directory,
                                const platform::EnvironmentLookup& environment) {
    try {
        const platform::RuntimeDirectory runtime = platform::user_runtime_directory(environment);
        if (!runtime.temporary) {
            return runtime.path;
        }
        std::error_code ignored;
        fs::remove(runtime.path, ignored);
    } catch (const std::system_error&) {
        // No runtime folder at all: the data folder serves.
    }
    platform::create_private_directories(data_directory);
    return data_directory;
}

// When another process holds the lock, lock_ stays invalid and owner() is false. The paths are
// built in every case so that activate_owner can still reach the owner's socket.
SingleInstanceGuard::SingleInstanceGuard(const fs::path& folder, const std::string& name)
    : lock_path_(folder / (name + ".lock")), socket_path_(folder / (name + ".sock")) {
    lock_ = platform::try_exclusive_file_lock(lock_path_);
}

// The thread is woken and joined before the listener closes, because serve() polls listener_. The
// socket file is removed only when this guard bound it, since listener_ is set only after listen
// succeeds.
SingleInstanceGuard::~SingleInstanceGuard() {
    if (thread_.joinable()) {
        const char stop = 1;
        (void)!::write(stop_write_.get(), &stop, 1);
        thread_.join();
    }
    if (listener_) {
        listener_.reset();
        std::error_code ignored;
        fs::remove(socket_path_, ignored);
    }
}

// Refuses the call when this guard is not the owner or when the thread already runs, so a second
// listen() returns false.
bool SingleInstanceGuard::listen(std::function<void()> on_activate) {
    if (!owner() || thread_.joinable()) {
        return false;
    }
    const std::optional<sockaddr_un> address = socket_address(socket_path_);
    if (!address) {
        return false;
    }
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) {
        return false;
    }
    // Only the lock's holder reaches here, so a socket file left there belongs to a launcher
    // that has gone.
    ::unlink(socket_path_.c_str());
    // chmod to 0600 right after bind limits who can connect, and 4 is the accept backlog. On any
    // failure the freshly bound file is unlinked so no dead socket file is left behind.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::chmod(socket_path_.c_str(), 0600) != 0 || ::listen(fd.get(), 4) != 0) {
        ::unlink(socket_path_.c_str());
        return false;
    }
    int stop[2];
    // When pipe2 fails, listener_ stays unset. The local fd then closes here, and the destructor
    // will not remove the already-unlinked socket.
    if (::pipe2(stop, O_CLOEXEC) != 0) {
        ::unlink(socket_path_.c_str());
        return false;
    }
    stop_read_ = platform::UniqueFd(stop[0]);
    stop_write_ = platform::UniqueFd(stop[1]);
    // All members are set before the thread starts, because the thread reads them without locking.
    listener_ = std::move(fd);
    thread_ = std::thread(
        [this, callback = std::move(on_activate)]() mutable { serve(std::move(callback)); });
    return true;
}

void SingleInstanceGuard::serve(std::function<void()> on_activate) {
    for (;;) {
        pollfd entries[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
        // A poll error other than EINTR ends the loop, and activation then stops without notice.
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop pipe wins: once the destructor has written to it, serve() returns even if a
        // connection is waiting.
        if (entries[1].revents != 0) {
            return;
        }
        // A failed accept, another user's peer, or a peer silent for a second is dropped, and the
        // loop goes back to waiting. The peer closes at the end of each iteration.
        platform::UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer || !peer_is_same_user(peer.get()) ||
            !wait_readable(peer.get(), peer_read_timeout_ms)) {
            continue;
        }
        char message[32];
        // SEQPACKET keeps message boundaries, so one recv gets the whole request, and only an
        // exact "activate" calls the callback. A longer message is cut to 32 bytes and never
        // matches.
        const ssize_t size = ::recv(peer.get(), message, sizeof message, MSG_DONTWAIT);
        if (size > 0 &&
            std::string_view(message, static_cast<std::size_t>(size)) == activate_request) {
            on_activate();
        }
    }
}

// Each attempt uses a fresh socket, and only a failed connect retries. With the defaults of 20
// attempts and 100 ms, there are 19 sleeps, about 1.9 s in total. A peer of another user or a
// short send returns false without retrying.
bool SingleInstanceGuard::activate_owner(int attempts, std::chrono::milliseconds retry) const {
    const std::optional<sockaddr_un> address = socket_address(socket_path_);
    if (!address) {
        return false;
    }
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(retry);
        }
        platform::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        if (!fd) {
            return false;
        }
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) !=
            0) {
            continue;  // the owner is still starting, or has just gone
        }
        if (!peer_is_same_user(fd.get())) {
            return false;
        }
        // MSG_NOSIGNAL stops a peer that closed early from raising SIGPIPE. True means the whole
        // request was written to the socket.
        return ::send(fd.get(), activate_request.data(), activate_request.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(activate_request.size());
    }
    return false;
}

}  // namespace brenmarlow::launcher
