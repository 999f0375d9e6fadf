#pragma once
// The installer's side of the agent service: what existed before, stop and disable while files
// change, create or update with the fixed settings, start and wait, and the way back.
//
// The service keeps its Windows-facing names in texts ("BrenmarlowAgent"); the manager knows it
// as the unit brenmarlow-agent.service. The Windows numbers of the snapshot stay, mapped onto
// the manager: own process is a Type=notify unit, automatic/demand/disabled start are systemd's
// enabled/static/disabled, LocalSystem is root. Error control, the SID type and delayed start
// have no Linux counterpart: they are reported with their fixed values and not applied.
// Recovery (restart after 5 s, for ever) is part of the unit.
//
// Single-threaded. Every failure is a std::runtime_error with the texts below; the number after
// "errno " is that of the failed step.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/service_manager.h"

namespace brenmarlow::agent_installer {

inline constexpr std::uint32_t service_win32_own_process = 0x10;
inline constexpr std::uint32_t service_auto_start = 2;
inline constexpr std::uint32_t service_demand_start = 3;
inline constexpr std::uint32_t service_disabled = 4;
inline constexpr std::uint32_t service_error_normal = 1;

// The fixed settings of the agent service, in one place.
struct AgentServiceSettings {
    const char* service_name = "BrenmarlowAgent";
    const char* unit_name = "brenmarlow-agent.service";
    const char* display_name = "Brenmarlow Agent / Brenmarlow共享服务";
    const char* description =
        "Brenmarlow锁屏可控共享服务 / Brenmarlow lock-screen capable Agent service";
    const char* program = "BrenmarlowAgentService";
    const char* argument = "--service";
    std::uint32_t service_type = service_win32_own_process;
    std::uint32_t start_type = service_auto_start;
    std::uint32_t error_control = service_error_normal;
    const char* account = "root";
    std::chrono::milliseconds poll_interval{100};
    std::chrono::milliseconds state_limit{20000};
};
inline constexpr AgentServiceSettings agent_service_settings{};

struct ServiceSnapshot {
    bool existed = false;
    bool was_active = false;
    std::uint32_t service_type = service_win32_own_process;
    std::uint32_t start_type = service_auto_start;
    std::uint32_t error_control = service_error_normal;
    std::string binary_path;  // the command line, in systemd quoting
    std::string account;      // empty leaves the account as it is
    std::string display_name;

    bool operator==(const ServiceSnapshot&) const = default;
};

// The manager and the clock every operation uses.
struct AgentServiceControl {
    platform::ServiceManager& manager;
    platform::ServiceWaitClock clock{};
};

// The command line of the service in `install_root`, in systemd quoting.
std::string agent_service_command_line(const std::filesystem::path& install_root);

// Polls until the service is `wanted`: "The Brenmarlow Agent service stopped during startup with
// service error <exit status>." when it stops instead of running, "Timed out waiting for the
// Brenmarlow Agent service state." after the limit.
void wait_for_service_state(AgentServiceControl& control, platform::ServiceActivity wanted);
void stop_agent_service(AgentServiceControl& control);
void disable_agent_service_start(AgentServiceControl& control);
void create_or_update_agent_service(AgentServiceControl& control, const ServiceSnapshot& config);
ServiceSnapshot snapshot_agent_service(AgentServiceControl& control);
void stop_and_disable_agent_service(AgentServiceControl& control);
// Creates or updates the service with the fixed settings; an existing one keeps its state.
void install_agent_service(AgentServiceControl& control, const std::filesystem::path& install_root);
void start_agent_service(AgentServiceControl& control);
// Deletes a service that did not exist before, or writes the old registration back and starts
// it again when it was running.
void restore_previous_service(AgentServiceControl& control, const ServiceSnapshot& snapshot);

}  // namespace brenmarlow::agent_installer
