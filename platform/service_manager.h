#pragma once
// Registers, starts, stops and removes a machine service, with or without systemd.
//
// Two backends sit behind one interface: systemd over the system bus (a unit file in the
// administrator's unit folder, then Reload, Enable/DisableUnitFiles, Start/StopUnit), and a plain
// backend for machines without systemd (containers, CI), which keeps the registration and a pid
// file under <machine data>/services and runs the service program as a daemon that reports
// readiness on a notify socket of its own. `make_service_manager` chooses by sd_booted();
// BRENMARLOW_SERVICE_MANAGER ("systemd" or "plain") overrides the choice.
//
// Services are named by their unit name ("brenmarlow-agent.service"). start() and stop() only
// ask; `wait_for_service_activity` waits for the outcome with an injected clock.
//
// Threading: a manager is used by one thread at a time. Failures throw ServiceManagerError.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brenmarlow::platform {

// automatic: started at boot (systemd "enabled"); demand: only when asked (a unit without an
// [Install] section, "static"); disabled: never started at boot.
enum class ServiceStartType { automatic, demand, disabled };

enum class ServiceActivity { stopped, starting, running, stopping };

struct ServiceDefinition {
    std::vector<std::string> command;  // argv; command[0] is an absolute path
    ServiceStartType start_type = ServiceStartType::automatic;
    std::string display_name;
    std::string description;
    std::string account;  // user the service runs as; empty leaves the manager's default
    // The unit text systemd gets, with @DISPLAY_NAME@, @DESCRIPTION@, @EXEC_START@, @USER@ and
    // @INSTALL@ (the [Install] section, empty for a demand start) filled in. Plain ignores it.
    std::string systemd_unit_template;

    bool operator==(const ServiceDefinition&) const = default;
};

struct ServiceStatus {
    ServiceActivity activity = ServiceActivity::stopped;
    pid_t main_pid = 0;
    // The last exit of the main process: its exit code, or 128 + the signal that ended it.
    int exit_status = 0;
    // Stopped, but the manager will start it again by itself (systemd's "auto-restart" after a
    // failure): only a stop request ends that.
    bool restart_pending = false;
};

class ServiceManagerError : public std::runtime_error {
  public:
    ServiceManagerError(const std::string& what, int code)
        : std::runtime_error(what), code_(code) {}
    // errno of the failed step (a bus error's errno for systemd).
    int code() const { return code_; }

  private:
    int code_;
};

class ServiceManager {
  public:
    virtual ~ServiceManager() = default;

    // The registration as written, nothing when the service does not exist.
    virtual std::optional<ServiceDefinition> query_definition(const std::string& name) = 0;
    virtual ServiceStatus query_status(const std::string& name) = 0;
    // Writes the registration (replacing any) and applies its start type.
    virtual void create_or_update(const std::string& name, const ServiceDefinition& definition) = 0;
    virtual void set_start_type(const std::string& name, ServiceStartType start_type) = 0;
    // Removes the registration; a running service is not stopped here.
    virtual void remove(const std::string& name) = 0;
    // Asks for a start; nothing when it already runs or starts. Throws when it does not exist.
    virtual void start(const std::string& name) = 0;
    // Asks for a stop (SIGTERM to the main process); nothing when it is stopped.
    virtual void stop(const std::string& name) = 0;
    // Starts a program outside every service, so stopping the caller's service does not take it
    // down. Returns its pid where the backend knows it, else 0.
    virtual pid_t start_detached(const std::vector<std::string>& argv) = 0;
};

// Where the plain backend keeps its files: <machine data>/services.
std::filesystem::path plain_service_directory();

std::unique_ptr<ServiceManager> make_plain_service_manager(std::filesystem::path directory);
std::unique_ptr<ServiceManager> make_systemd_service_manager();
// The backend this machine needs (see above).
std::unique_ptr<ServiceManager> make_service_manager();

// Time for waits: tests pass a clock that runs ahead.
struct ServiceWaitClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<void(std::chrono::milliseconds)> sleep;  // default: this thread sleeps
};

enum class ServiceWaitOutcome { reached, stopped_while_starting, timed_out };

struct ServiceWaitResult {
    ServiceWaitOutcome outcome = ServiceWaitOutcome::reached;
    ServiceStatus last;
};

// Polls every `interval` until the service is `wanted`, stops while it should be running, or
// `limit` has passed since the first look.
ServiceWaitResult wait_for_service_activity(ServiceManager& manager, const std::string& name,
                                            ServiceActivity wanted, std::chrono::milliseconds limit,
                                            std::chrono::milliseconds interval,
                                            const ServiceWaitClock& clock = {});

// systemd's quoting of one ExecStart= word, and the reverse for a whole line (throws
// std::invalid_argument on a newline, a NUL or an unterminated quote).
std::string systemd_quote_word(const std::string& word);
std::vector<std::string> systemd_split_words(const std::string& line);

}  // namespace brenmarlow::platform
