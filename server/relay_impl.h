#pragma once
// State of one relay and the operations the relay's parts share. Internal to the server
// library.
//
// Threading: the thread that calls run() accepts connections; one worker thread per admitted
// connection serves it; one reaper joins finished workers. `running`, the counters and
// `background_failure_component` are atomics. `workers_mutex` guards `client_workers`,
// `reaper_thread` and `reaper_stop_requested`; `listener_mutex` guards `listener`;
// `connections_mutex` guards `connections`. Each of these is taken alone, never with another
// relay lock, and no lock is held while a thread is joined or a frame is written.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/net/tcp_socket.h"
#include "server/background_thread.h"
#include "server/client_session.h"
#include "server/proof_replay_cache.h"
#include "server/relay_log.h"
#include "server/relay_server.h"
#include "server/server_options.h"

namespace brenmarlow::server {

struct ClientWorker {
    std::unique_ptr<BackgroundThread> thread;
    std::shared_ptr<std::atomic<bool>> finished;
    std::shared_ptr<std::atomic<bool>> cleanup_completed;
};

struct RelayServer::Impl {
    Impl(ServerOptions options_value, std::ostream& log_out, std::ostream& log_err);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Lifecycle and accept loop.
    void run();
    void stop();
    void close_listener() noexcept;
    void accept_loop();
    void shutdown_all_sessions() noexcept;

    // Admission.
    bool admit_connection(const SessionPtr& session);
    void withdraw_admission(const SessionPtr& session);

    // Workers, reaper and background failures.
    void start_client_worker(const SessionPtr& session);
    void client_worker_thread(const SessionPtr& session, const ClientWorker& worker);
    void start_client_reaper();
    void reap_client_workers();
    void join_client_threads();
    ReleaseResult release_thread(std::unique_ptr<BackgroundThread>& record,
                                 const char* component, const SessionPtr& session);
    void act_on_release_result(ReleaseResult result, const char* component,
                               std::unique_ptr<BackgroundThread>& record);
    void record_background_component(const char* component) noexcept;
    void stop_after_background_failure(const char* component, const SessionPtr& session,
                                       std::exception_ptr error) noexcept;
    void log_background_failure(const char* component, const SessionPtr& session,
                                std::exception_ptr error) noexcept;

    // Connection service.
    void serve_client(const SessionPtr& session);
    void log_connection_closed(const ClientSession& session);
    void remove_session(const SessionPtr& session);

    // Answers and drops.
    void send_error_to_session(ClientSession& session, std::string_view reason) noexcept;
    void reject_registration(ClientSession& session, std::string_view reason);
    void close_session(const SessionPtr& session);

    void log_info(std::string_view message) { log.log_info(message); }
    void log_error(std::string_view message) { log.log_error(message); }

    ServerOptions options;
    net::WinsockRuntime winsock;
    RelayLog log;
    std::shared_ptr<auth::ProofReplayCache> proof_replay_cache;
    std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();

    std::atomic<std::uint64_t> relayed_frames{0};
    std::atomic<std::uint64_t> relayed_inputs{0};
    std::atomic<std::uint64_t> relayed_clipboards{0};
    std::atomic<std::uint64_t> relayed_file_messages{0};
    std::atomic<std::uint64_t> relayed_frame_bytes{0};
    std::atomic<std::uint64_t> relayed_input_bytes{0};
    std::atomic<std::uint64_t> relayed_clipboard_bytes{0};
    std::atomic<std::uint64_t> relayed_file_bytes{0};
    std::atomic<std::uint64_t> rejected_registrations{0};
    std::atomic<std::uint64_t> latest_frame_width{0};
    std::atomic<std::uint64_t> latest_frame_height{0};
    std::atomic<std::uint64_t> latest_frame_latency_ms{0};
    std::atomic<std::uint64_t> dropped_frames{0};
    std::atomic<std::uint64_t> reconnected_sessions{0};

    std::atomic<std::uint64_t> pending_first_frames{0};
    std::atomic<std::uint64_t> next_session_number{1};
    std::atomic<std::uint64_t> next_session_generation{1};
    std::atomic<bool> running{true};
    std::atomic<const char*> background_failure_component{nullptr};

    std::mutex workers_mutex;
    std::condition_variable workers_changed;
    std::vector<ClientWorker> client_workers;
    std::unique_ptr<BackgroundThread> reaper_thread;
    bool reaper_stop_requested = false;
    std::atomic<bool> reaper_finished{true};
    std::atomic<std::uint64_t> open_connections{0};
    std::atomic<std::uint64_t> active_workers{0};
    std::atomic<std::uint64_t> running_video_senders{0};

    mutable std::mutex listener_mutex;
    std::shared_ptr<net::TcpListener> listener;

    std::mutex connections_mutex;
    std::unordered_map<const ClientSession*, SessionPtr> connections;

    // Accept errors are logged once per burst; the loop backs off while they last.
    bool accept_failing = false;
};

}  // namespace brenmarlow::server
