#pragma once
// The relay's accept side and connection workers: the listener, the admitted connections, one
// worker thread per connection and the reaper that joins finished workers.
//
// Threading: `workers_mutex` guards `client_workers`, `reaper_thread` and
// `reaper_stop_requested`; `listener_mutex` guards `listener`; `connections_mutex` guards
// `connections`. Each is taken alone, never with another relay lock, and none is held while a
// thread is joined. `accept_failing` belongs to the accept loop's thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "protocol/net/tcp_socket.h"
#include "server/connection/background_thread.h"
#include "server/core/client_session.h"

namespace brenmarlow::server {

struct ClientWorker {
    std::unique_ptr<BackgroundThread> thread;
    std::shared_ptr<std::atomic<bool>> finished;
    std::shared_ptr<std::atomic<bool>> cleanup_completed;
};

struct RelayLifecycle {
    std::mutex workers_mutex;
    std::condition_variable workers_changed;
    std::vector<ClientWorker> client_workers;
    std::unique_ptr<BackgroundThread> reaper_thread;
    bool reaper_stop_requested = false;
    std::atomic<bool> reaper_finished{true};
    std::atomic<std::uint64_t> open_connections{0};
    std::atomic<std::uint64_t> active_workers{0};

    mutable std::mutex listener_mutex;
    std::shared_ptr<net::TcpListener> listener;

    std::mutex connections_mutex;
    std::unordered_map<const ClientSession*, SessionPtr> connections;

    // Accept errors are logged once per burst; the loop backs off while they last.
    bool accept_failing = false;

    // Ends the accept loop's wait at once (it shuts the listener down) once `running` is false.
    void interrupt_accept() noexcept;
};

}  // namespace brenmarlow::server
