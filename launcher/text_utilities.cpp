/*
 * Converts a wall group name from UTF-16 to UTF-8 strictly, so a failed conversion throws instead
 * of producing lossy text.
 */
#include "launcher/text_utilities.h"

#include <optional>
#include <stdexcept>

namespace brenmarlow::launcher {

std::string encode_screen_wall_group_name(std::u16string_view name) {
    std::optional<std::string> encoded = platform::try_wide_to_utf8(name);
    if (!encoded) {
        throw std::invalid_argument("Screen wall group name is not valid Unicode.");
    }
    return *encoded;
}

}  // namespace brenmarlow::launcher
