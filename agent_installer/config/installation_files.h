#pragma once
// The installed client configuration and the installer's strict file readers and writers.
//
// Writers refuse a missing or linked parent folder and anything but a regular file at the path,
// open without following links and without blocking (a FIFO put in place meanwhile is refused,
// not waited on), give the file the owner and mode its name calls for (install_locations.h), and
// flush the file and then its folder before they return.
//
// Single-threaded. Failures are std::runtime_error (std::invalid_argument for the two device-id
// refusals of personalize_client_config) with the texts in the source.

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brenmarlow::agent_installer {

// "YYYY-MM-DD HH:MM:SS" in local time.
std::string local_timestamp_text(std::time_t now = std::time(nullptr));
// One line: the time, a space, the message as given, CR LF.
void append_installer_log(const std::filesystem::path& log_path, std::string_view message);
// AgentInstaller.log beside the install root.
std::filesystem::path installer_log_path();
// append_installer_log to AgentInstaller.log; a line that cannot be written is lost. Never throws.
void log_installer_event(std::string_view message) noexcept;

std::string read_client_config(const std::filesystem::path& path);
void write_installation_file(const std::filesystem::path& path, std::string_view bytes);
void write_client_config(const std::filesystem::path& path, std::string_view text);
void append_log_file(const std::filesystem::path& path, std::string_view text);

std::optional<std::string> read_installed_device_id(std::string_view config_text);
// The existing installation's id, else "host-" and 32 new lower-case hex digits.
std::string choose_device_id(const std::optional<std::string>& existing_config_text);
bool is_device_id_line(std::string_view line);
std::string personalize_client_config(std::string_view config_text, const std::string& device_id);
// Rewrites <folder>/client.public.conf with the device id; returns the text written.
std::string write_personalized_client_config(const std::filesystem::path& folder,
                                             const std::string& device_id);

}  // namespace brenmarlow::agent_installer
