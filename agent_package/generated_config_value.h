#pragma once
// The check every value of a generated configuration passes, shared by the launcher's writers and
// the agent installer: a value may not hold "#", CR or LF, which would start a comment or a line
// of its own. Pure; any thread.

#include <string_view>

namespace brenmarlow::agent_package {

// Throws std::invalid_argument "<key> cannot contain #, CR, or LF in launcher-generated config.".
void check_generated_config_value(std::string_view value, std::string_view key);

}  // namespace brenmarlow::agent_package
