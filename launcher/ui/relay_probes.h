#pragma once
// The wall's two relay probes (the LAN relay and the public relay): each owns one worker that
// asks its relay for the status (the online hosts decide every tile's route) and tells the
// window through a notifier when an answer is waiting. A probe always works on the newest
// request, reports only answers to it and has at most one notification in flight; requests that
// arrive while it probes collapse into the newest one.
//
// Threading: `start`, `stop`, `submit`, `take_result`, `busy` and destruction belong to the
// window's thread; the worker runs the probe function and the notifier outside `mutex_`, so a
// slow relay never blocks the window. Everything shared lives under `mutex_`.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "launcher/launcher_records.h"
#include "protocol/status.h"

namespace brenmarlow::launcher {

// One stored answer. It keeps neither the token nor the transport secret of its request: the
// window needs only the relay and its status.
struct ScreenWallServerProbeResult {
    std::uint64_t generation = 0;
    protocol::Endpoint endpoint;
    TransportEncryptionMode transport_encryption = TransportEncryptionMode::disabled;
    std::optional<protocol::ServerStatus> status;  // none: not reached or not "ok"
};

using ScreenWallProbeFunction =
    std::function<std::optional<protocol::ServerStatus>(const ScreenWallServerProbeRequest&)>;

class ScreenWallServerProbe {
  public:
    // std::invalid_argument "Screen wall server probe function is required." for an empty one.
    explicit ScreenWallServerProbe(ScreenWallProbeFunction probe_function);
    ScreenWallServerProbe(const ScreenWallServerProbe&) = delete;
    ScreenWallServerProbe& operator=(const ScreenWallServerProbe&) = delete;
    ~ScreenWallServerProbe();

    // Restarts the worker with a fresh state. std::invalid_argument "Screen wall server probe
    // notifier is required." before anything changes; std::system_error when the thread cannot be
    // made (the probe is then stopped).
    void start(std::function<bool()> notifier);
    // Joins the worker (waits out a probe in progress) and forgets everything. Never throws.
    void stop() noexcept;
    // False, storing nothing, while stopped.
    bool submit(ScreenWallServerProbeRequest request);
    // The answer to the newest request, once its notification was delivered.
    std::optional<ScreenWallServerProbeResult> take_result();
    // A probe is under way, or its answer waits to be taken: a new request now would only
    // replace it with one more probe.
    bool busy() const;
    // The probe function is running.
    bool probing() const;
    bool running() const;

  private:
    void run_worker();
    void reset_locked();

    const ScreenWallProbeFunction probe_function_;
    std::function<bool()> notifier_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::thread worker_;
    std::optional<ScreenWallServerProbeResult> result_;
    ScreenWallServerProbeRequest request_;
    std::uint64_t submitted_generation_ = 0;
    std::uint64_t taken_generation_ = 0;
    bool running_ = false;
    bool probing_ = false;
    bool notification_pending_ = false;
};

std::unique_ptr<ScreenWallServerProbe> make_screen_wall_server_probe();

// One status exchange with the relay (1 s for each of connect, send and receive; answers up to
// 4 MiB). Empty when the token is empty (nothing is sent), the relay cannot be reached, answers
// with anything but a status whose text is "ok", or fails the transport security. Never throws.
std::optional<protocol::ServerStatus> probe_screen_wall_server(
    const ScreenWallServerProbeRequest& request);

}  // namespace brenmarlow::launcher
