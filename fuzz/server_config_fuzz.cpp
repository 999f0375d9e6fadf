// The relay's key=value configuration text, then the validation a relay start runs on it.

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "fuzz/fuzz_support.h"
#include "server/option_validation.h"
#include "server/entry/server_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenmarlow;
    server::ServerOptions options;
    try {
        options = server::parse_server_config_text(fuzz::input_text(data, size));
    } catch (const std::invalid_argument&) {
        return 0;
    }
    try {
        server::validate_server_options(options);
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
