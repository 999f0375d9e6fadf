// The registration payload as the relay reads it, and the token checks run on what was read.
// The seeds carry proofs under the tokens below, so mutations start from accepted proofs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "server/relay_registration.h"

namespace {

using namespace brenmarlow;

constexpr std::string_view shared_token = "fuzz-shared-token";

const server::DeviceTokenMap& device_tokens() {
    static const server::DeviceTokenMap tokens{{"fuzz-host", "fuzz-device-token"}};
    return tokens;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    server::RelayRegistration registration;
    try {
        registration = server::parse_registration(fuzz::input_text(data, size));
    } catch (const std::invalid_argument&) {
        return 0;
    }
    const auto& codecs = registration.video_codecs;
    fuzz::check(codecs.size() <= registration.video_codec_names.size(),
                "no more codecs than codec lines");
    for (std::size_t i = 0; i < codecs.size(); ++i) {
        fuzz::check(std::count(codecs.begin(), codecs.end(), codecs[i]) == 1,
                    "codecs are deduplicated");
    }
    server::has_optional_registration_fields(registration);
    server::verify_registration_token(shared_token, device_tokens(), registration);
    server::verify_registration_token("", device_tokens(), registration);
    server::verify_agent_control_capability_proof(registration, shared_token);
    server::verify_agent_control_capability_proof(registration, "");

    // What the relay stores must survive a copy and a move unchanged.
    server::RelayRegistration copy = registration;
    const server::RelayRegistration moved = std::move(copy);
    fuzz::check(moved.token == registration.token && moved.device == registration.device &&
                    moved.video_codec_names == registration.video_codec_names,
                "registration copies and moves intact");
    return 0;
}
