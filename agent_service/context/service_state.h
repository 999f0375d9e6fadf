#pragma once
// The agent service's process-wide state: one object, made by the service's main routine and
// passed to the control handler and the supervision loop.
//
// Threading: the control handler (dispatcher thread) and the service thread share it. The status
// record is guarded by `status_mutex_` and every report writes and sends it whole; the events
// guard themselves; the two cells change only by atomic exchange. The handler must stay short:
// nothing here blocks except the events' waits, which only the service thread calls.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace brenmarlow::agent_service {

// The service status as the service manager sees it; numbers as the Windows service states.
enum class ServiceRunState : std::uint32_t {
    stopped = 1,
    start_pending = 2,
    stop_pending = 3,
    running = 4,
};

inline constexpr std::uint32_t service_own_process_type = 0x10;

struct ServiceStatus {
    std::uint32_t service_type = service_own_process_type;  // never changes
    ServiceRunState state = ServiceRunState::stopped;
    std::uint32_t controls_accepted = 0;
    std::uint32_t exit_code = 0;
    std::uint32_t service_specific_exit_code = 0;  // never set
    std::uint32_t checkpoint = 0;
    std::uint32_t wait_hint_ms = 0;

    bool operator==(const ServiceStatus&) const = default;
};

// Manual-reset (stays set once set) or auto-reset (one wait consumes it).
class ServiceEvent {
  public:
    enum class Reset { manual, automatic };
    explicit ServiceEvent(Reset reset) : reset_(reset) {}

    void set();
    bool is_set() const;
    // True when the event was set within `timeout`; never returns before it otherwise.
    bool wait_for(std::chrono::milliseconds timeout);

  private:
    const Reset reset_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

class ServiceState {
  public:
    // Sends one status record to the service manager (sd_notify under systemd).
    using StatusReporter = std::function<void(const ServiceStatus&)>;

    // Registered once the service manager knows the service; until then (and in every mode run
    // by hand) reports only update the record.
    void register_reporter(StatusReporter reporter);
    void report(const ServiceStatus& status);
    ServiceStatus status() const;

    // Signalled on stop or shutdown, never reset.
    ServiceEvent stop_event{ServiceEvent::Reset::manual};
    // Cuts the supervision loop's wait short after a session change or an uninstall request.
    ServiceEvent wake_event{ServiceEvent::Reset::automatic};
    std::atomic<bool> remote_uninstall_requested{false};
    // The last session event type not yet taken by the supervision loop; 0 = none.
    std::atomic<std::uint32_t> pending_session_event{0};

  private:
    mutable std::mutex status_mutex_;
    StatusReporter reporter_;
    ServiceStatus status_;
};

}  // namespace brenmarlow::agent_service
