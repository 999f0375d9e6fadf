/*
 * Drives the agent service through a platform service manager for the installer. It records a
 * snapshot of the existing registration, disables and stops the service, creates or updates it
 * from the fixed settings or from a snapshot, starts it and waits, and rolls back. Every manager
 * call goes through step, which turns a ServiceManagerError into a std::runtime_error carrying the
 * step's text and code. The snapshot keeps Windows start-type numbers and one quoted command line,
 * which the helpers here convert to and from the manager's definition. All operations share the
 * manager and wait clock in AgentServiceControl and act on the one unit named in the fixed
 * settings.
 */
#include "agent_common/service/agent_service_registration.h"

#include <stdexcept>

#include "agent_common/service/agent_unit_template.h"

namespace brenmarlow::agent_installer {
namespace {

using platform::ServiceActivity;
using platform::ServiceManagerError;
using platform::ServiceStartType;

// Shorthand for the fixed settings; every operation below names its unit through fixed.unit_name.
constexpr const AgentServiceSettings& fixed = agent_service_settings;

// For text "Could not stop" and code 5 the message is "Could not stop; errno 5.", the shape the
// header promises for every failure.
[[noreturn]] void fail(const std::string& text, int code) {
    throw std::runtime_error(text + "; errno " + std::to_string(code) + ".");
}

// Runs one manager step; its failure becomes the step's text.
template <typename Step>
auto step(const char* text, Step&& action) -> decltype(action()) {
    // Only ServiceManagerError is translated; any other exception passes through unchanged. The
    // return type follows the action, so void steps and value-returning queries share this
    // wrapper.
    try {
        return action();
    } catch (const ServiceManagerError& failure) {
        // fail never returns, so the catch branch needs no return value.
        fail(text, failure.code());
    }
}

// Shared by query and wait_for_service_state, so a manager error while polling reads as a failed
// status query.
constexpr const char* query_text = "Could not query the Brenmarlow Agent service status";

// Maps the snapshot's Windows start number to the manager's type: 3 gives demand, 4 gives
// disabled, and any other value, 2 or an unknown number alike, gives automatic.
ServiceStartType start_type_of(std::uint32_t windows) {
    switch (windows) {
        case service_demand_start:
            return ServiceStartType::demand;
        case service_disabled:
            return ServiceStartType::disabled;
        default:
            return ServiceStartType::automatic;
    }
}

// automatic leaves the switch to the final return, which also covers an enum value outside the
// three cases; the result is 2, 3 or 4.
std::uint32_t windows_start_type(ServiceStartType type) {
    switch (type) {
        case ServiceStartType::demand:
            return service_demand_start;
        case ServiceStartType::disabled:
            return service_disabled;
        case ServiceStartType::automatic:
            break;
    }
    return service_auto_start;
}

// Each word is systemd-quoted and joined by single spaces, so systemd_split_words can recover the
// same words; an empty list gives an empty string.
std::string command_line_of(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) {
        if (!line.empty()) line += ' ';
        line += platform::systemd_quote_word(word);
    }
    return line;
}

// A service counts as present when the manager returns a definition; a failed query throws rather
// than yielding false.
bool exists(AgentServiceControl& control) {
    return step("Could not open the Brenmarlow Agent service",
                [&] { return control.manager.query_definition(fixed.unit_name).has_value(); });
}

platform::ServiceStatus query(AgentServiceControl& control) {
    return step(query_text, [&] { return control.manager.query_status(fixed.unit_name); });
}

}  // namespace

std::string agent_service_command_line(const std::filesystem::path& install_root) {
    // The program path is built under install_root and followed by the fixed argument, as two
    // quoted words.
    return command_line_of({(install_root / fixed.program).string(), fixed.argument});
}

void wait_for_service_state(AgentServiceControl& control, ServiceActivity wanted) {
    // Polling uses the fixed interval and limit (100 ms and 20000 ms in the settings) and the
    // control's clock.
    const platform::ServiceWaitResult result = step(query_text, [&] {
        return platform::wait_for_service_activity(control.manager, fixed.unit_name, wanted,
                                                   fixed.state_limit, fixed.poll_interval,
                                                   control.clock);
    });
    switch (result.outcome) {
        case platform::ServiceWaitOutcome::reached:
            return;
        // The last observed exit status of the unit goes into the message.
        case platform::ServiceWaitOutcome::stopped_while_starting:
            throw std::runtime_error(
                "The Brenmarlow Agent service stopped during startup with service error " +
                std::to_string(result.last.exit_status) + ".");
        case platform::ServiceWaitOutcome::timed_out:
            break;
    }
    // timed_out breaks out of the switch, so this throw also covers any outcome not listed.
    throw std::runtime_error("Timed out waiting for the Brenmarlow Agent service state.");
}

// A service already stopped with no pending restart is left alone; one already stopping is only
// waited on; any other is told to stop and then waited on, which throws on timeout.
void stop_agent_service(AgentServiceControl& control) {
    const platform::ServiceStatus status = query(control);
    const ServiceActivity activity = status.activity;
    // A service waiting to restart after a crash would come back during the file replacement.
    if (activity == ServiceActivity::stopped && !status.restart_pending) return;
    if (activity != ServiceActivity::stopping) {
        step("Could not stop the Brenmarlow Agent service",
             [&] { control.manager.stop(fixed.unit_name); });
    }
    wait_for_service_state(control, ServiceActivity::stopped);
}

// Callers disable startup before stopping, so the service is not started again meanwhile.
void disable_agent_service_start(AgentServiceControl& control) {
    step("Could not temporarily disable Brenmarlow Agent service startup",
         [&] { control.manager.set_start_type(fixed.unit_name, ServiceStartType::disabled); });
}

// Builds a whole definition from the snapshot: converted start type, display name, account and
// split command, plus the fixed description and unit template. The snapshot's service_type and
// error_control are not read here.
void create_or_update_agent_service(AgentServiceControl& control, const ServiceSnapshot& config) {
    const auto current = step("Could not open the Brenmarlow Agent service",
                              [&] { return control.manager.query_definition(fixed.unit_name); });
    platform::ServiceDefinition definition;
    definition.start_type = start_type_of(config.start_type);
    definition.display_name = config.display_name;
    definition.description = fixed.description;
    // An empty account keeps the one the service has (or the default of a new one).
    definition.account = !config.account.empty() ? config.account
                         : current               ? current->account
                                                 : fixed.account;
    definition.systemd_unit_template = agent_unit_template;
    // Chosen by whether a definition exists, so both a bad command line and a manager failure name
    // the right action.
    const char* failure = current ? "Could not update the Brenmarlow Agent service configuration"
                                  : "Could not create the Brenmarlow Agent service";
    try {
        // A command line that systemd_split_words rejects is reported under the same text with
        // EINVAL.
        definition.command = platform::systemd_split_words(config.binary_path);
    } catch (const std::invalid_argument&) {
        fail(failure, EINVAL);
    }
    step(failure, [&] { control.manager.create_or_update(fixed.unit_name, definition); });
}

ServiceSnapshot snapshot_agent_service(AgentServiceControl& control) {
    const auto definition = step("Could not read the Brenmarlow Agent service configuration",
                                 [&] { return control.manager.query_definition(fixed.unit_name); });
    // With no definition the result is a default snapshot whose existed is false, which
    // restore_previous_service reads as "remove it".
    if (!definition) return {};
    ServiceSnapshot snapshot;
    snapshot.existed = true;
    const platform::ServiceStatus status = query(control);
    // One about to restart by itself counts as running: a rollback brings it back.
    snapshot.was_active = status.activity != ServiceActivity::stopped || status.restart_pending;
    snapshot.start_type = windows_start_type(definition->start_type);
    snapshot.binary_path = command_line_of(definition->command);
    snapshot.account = definition->account;
    snapshot.display_name = definition->display_name;
    return snapshot;
}

void stop_and_disable_agent_service(AgentServiceControl& control) {
    // An absent service is not an error here: nothing to stop.
    if (!exists(control)) return;
    disable_agent_service_start(control);
    stop_agent_service(control);
}

void install_agent_service(AgentServiceControl& control,
                           const std::filesystem::path& install_root) {
    ServiceSnapshot config;
    // existed is set and the fixed account is not empty, so create_or_update always writes that
    // account.
    config.existed = true;
    config.service_type = fixed.service_type;
    config.start_type = fixed.start_type;
    config.error_control = fixed.error_control;
    config.binary_path = agent_service_command_line(install_root);
    config.account = fixed.account;
    config.display_name = fixed.display_name;
    create_or_update_agent_service(control, config);
}

void start_agent_service(AgentServiceControl& control) {
    // An absent service is reported with ENOENT instead of asking the manager to start it.
    if (!exists(control)) fail("Could not open the Brenmarlow Agent service", ENOENT);
    const ServiceActivity activity = query(control).activity;
    // A service already starting or running is only waited on.
    if (activity != ServiceActivity::starting && activity != ServiceActivity::running) {
        step("Could not start the Brenmarlow Agent service",
             [&] { control.manager.start(fixed.unit_name); });
    }
    wait_for_service_state(control, ServiceActivity::running);
}

// Order matters: whatever is registered now is disabled and stopped before it is removed or
// overwritten. The old definition is then written back only if it existed, and started and waited
// on only if it was active.
void restore_previous_service(AgentServiceControl& control, const ServiceSnapshot& snapshot) {
    if (exists(control)) {
        disable_agent_service_start(control);
        stop_agent_service(control);
        if (!snapshot.existed) {
            step("Could not remove the rolled-back Brenmarlow Agent service",
                 [&] { control.manager.remove(fixed.unit_name); });
        }
    }
    if (!snapshot.existed) return;
    create_or_update_agent_service(control, snapshot);
    if (!snapshot.was_active) return;
    step("Could not restart the previous Brenmarlow Agent service",
         [&] { control.manager.start(fixed.unit_name); });
    wait_for_service_state(control, ServiceActivity::running);
}

}  // namespace brenmarlow::agent_installer
