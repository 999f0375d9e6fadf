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

}  // namespace brenmarlow::platform
