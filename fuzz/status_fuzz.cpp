// Both ends of the status exchange: the relay's reader of a status request with its proof
// check, and the client's reader of the relay's answer.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "protocol/status.h"
#include "server/frame_routing.h"

namespace {

using namespace brenmarlow;

void fuzz_request(std::string_view text) {
    try {
        const server::StatusRequest request = server::parse_status_request(text);
        server::verify_status_token_proof(request, "fuzz-status-token");
        server::verify_status_token_proof(request, "");
    } catch (const std::invalid_argument&) {
    }
}

void fuzz_response(std::string_view text) {
    try {
        const protocol::ServerStatus status = protocol::decode_status_response(text);
        // The relay's writer and the client's reader describe the same record.
        const std::string rewritten = server::build_status_response(status);
        fuzz::check(protocol::decode_status_response(rewritten) == status, "status round trip");
    } catch (const std::invalid_argument&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::input_text(data, size);
    fuzz_request(text);
    fuzz_response(text);
    return 0;
}
