/*
 * Gives the supervised agent client what it needs from the launcher window by reading the window's
 * controls and forwarding to the window helpers. Every control read dereferences window_.port, so
 * launch_settings needs a window port.
 */
#include "launcher/ui/window/agent_client_bridge.h"

#include "launcher/ui/settings_values.h"
#include "launcher/ui/window_files.h"

namespace brenmarlow::launcher {

AgentClientLaunchSettings WindowAgentClient::launch_settings(AgentClientRole role) {
    WindowPort& port = *window_.port;
    AgentClientLaunchSettings settings;
    settings.role = role;
    settings.config_path = port.text(ControlId::config_path_edit);
    settings.device_id = port.text(ControlId::device_id_edit);
    settings.target_id = port.text(ControlId::target_id_edit);
    settings.device_token_file = port.text(ControlId::device_token_edit);
    settings.allowed_viewers = split_list_text(port.text(ControlId::allowed_viewers_edit));
    settings.input_grantees = split_list_text(port.text(ControlId::input_grantees_edit));
    settings.input_request_policy = window_.input_request_policy;
    // Remote input is enabled unless the disable checkbox is ticked.
    settings.remote_input_enabled = !port.is_checked(ControlId::disable_input_checkbox);
    settings.capture_backend = u"auto";
    settings.receive_dir = port.text(ControlId::receive_dir_edit);
    settings.send_file_path = port.text(ControlId::send_file_edit);
    return settings;
}

ClientLaunchConfig WindowAgentClient::client_launch_config() {
    return client_launch_config_from_controls(window_);
}

void WindowAgentClient::save_client_config_and_profile() {
    launcher::save_client_config_and_profile(window_);
}

void WindowAgentClient::set_status_text(std::u16string_view text) {
    launcher::set_status_text(window_, text);
}

bool WindowAgentClient::start_watchdog_timer() {
    // Without a window port no timer can be set, and false is returned.
    return window_.port != nullptr && window_.port->set_timer(WindowTimer::agent_client_watchdog,
                                                              agent_client_watchdog_interval_ms);
}

}  // namespace brenmarlow::launcher
