#pragma once
// Paths of the agent service and the command-line quoting that the service and the installer use
// when they write a command line as text. Pure apart from /proc/self/exe and the environment;
// any thread.

#include <filesystem>
#include <string>
#include <string_view>

namespace brenmarlow::agent_service {

// The running executable, resolved through /proc/self/exe. std::runtime_error "Could not resolve
// the Agent service executable path." when the link cannot be read, "The Agent service executable
// path is too long." when it does not fit 32767 bytes.
std::filesystem::path service_executable_path();
// Reads `link` as service_executable_path does; tests aim it at their own links.
std::filesystem::path read_executable_link(const std::filesystem::path& link);

// The machine's Brenmarlow folder ($BRENMARLOW_PROGRAM_DATA, else /var/lib/brenmarlow); also the
// BRENMARLOW_DATA_DIR of the agent's children and the parent of the service log folder.
std::filesystem::path service_data_directory();

// Quotes every argument, even one that needs none, so that a command line splits back into
// exactly the arguments given (the inverse of the Windows argument-splitting rules). Unlike the
// launcher's quote_command_line_argument, which leaves plain arguments bare.
std::string always_quote_command_line_argument(std::string_view argument);

}  // namespace brenmarlow::agent_service
