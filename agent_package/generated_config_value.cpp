/*
 * Rejects a generated-config value containing '#', CR or LF, naming the key in the
 * std::invalid_argument text; an empty value passes.
 */
#include "agent_package/generated_config_value.h"

#include <stdexcept>
#include <string>

namespace brenmarlow::agent_package {

void check_generated_config_value(std::string_view value, std::string_view key) {
    if (value.find_first_of("#\r\n") != std::string_view::npos) {
        throw std::invalid_argument(std::string(key) +
                                    " cannot contain #, CR, or LF in launcher-generated config.");
    }
}

}  // namespace brenmarlow::agent_package
