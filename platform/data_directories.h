#pragma once
// Where a user's Brenmarlow files live: $BRENMARLOW_DATA_DIR, else $XDG_DATA_HOME/Brenmarlow,
// else ~/.local/share/Brenmarlow. The environment is read through a lookup so tests need not
// change the process's own. Pure apart from the lookup and the user database; any thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brenmarlow::platform {

// The value of an environment variable; unset and empty count alike (nothing).
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

std::optional<std::string> process_environment(std::string_view name);

// $HOME, else the home folder of the user database entry of the real user id. Throws
// std::runtime_error "HOME is unavailable; cannot resolve the Brenmarlow data folder." when
// neither is known.
std::filesystem::path user_home_directory(const EnvironmentLookup& environment);

// The data folder above, absolute and lexically normal (a relative $BRENMARLOW_DATA_DIR is
// taken from the current folder; a relative $XDG_DATA_HOME is ignored, as the XDG rules say).
// Not created here.
std::filesystem::path user_data_directory(
    const EnvironmentLookup& environment = process_environment);

// The machine's Brenmarlow folder: $BRENMARLOW_PROGRAM_DATA (tests and relocated installs), else
// /var/lib/brenmarlow. A set but empty or relative value throws std::runtime_error "Could not
// resolve ProgramData for the Agent service." rather than landing somewhere unintended.
// `program_data` is the variable's value, nothing when unset. Not created here.
std::filesystem::path machine_data_directory(std::optional<std::string_view> program_data);
std::filesystem::path machine_data_directory();

// The machine's runtime folder (sockets, locks): /run/brenmarlow, or <data>/run when
// $BRENMARLOW_PROGRAM_DATA relocates the machine folder. Not created here.
std::filesystem::path machine_runtime_directory(std::optional<std::string_view> program_data);
std::filesystem::path machine_runtime_directory();

// The machine runtime folder, made 0755 by its first user when it is missing (root on a real
// machine; under a relocated machine folder, that folder is made too). One that is a link, not a
// folder, writable by group or others, or owned by anyone but root or us is refused with
// std::runtime_error "The machine runtime folder <path> is unsafe.", since whoever owns it could
// replace what is put there.
std::filesystem::path ensure_machine_runtime_directory(
    std::optional<std::string_view> program_data);
std::filesystem::path ensure_machine_runtime_directory();

}  // namespace brenmarlow::platform
