// BME1 envelopes: the unwrap of an encrypted frame's payload, and the receive-mode rules applied
// to a whole frame as a connection reads it. The seeds are sealed under the secret below.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "protocol/frame.h"
#include "protocol/net/transport_security.h"

namespace {

using namespace brenmarlow;

// The seeds are sealed under this secret; with another one every decrypt would fail and only the
// refusal path would run.
constexpr std::string_view secret = "fuzz-transport-secret";

// The whole input is taken as an encrypted payload in the client-to-server context. Any accepted
// envelope must shrink by exactly the fixed overhead: a 100-byte envelope gives a payload of 100
// minus envelope_overhead_bytes.
void fuzz_envelope(protocol::ByteView envelope) {
    try {
        const protocol::Frame frame =
            protocol::decrypt_frame(envelope, secret, net::client_to_server_context);
        fuzz::check(protocol::is_known_message_type(frame.type) &&
                        frame.message_type() != protocol::MessageType::encrypted,
                    "unwrapped type is a plain known type");
        fuzz::check(frame.payload.size() + protocol::envelope_overhead_bytes == envelope.size(),
                    "unwrapped payload size");
    } catch (const std::invalid_argument&) {
    }
}

void fuzz_received_frame(protocol::ByteView bytes) {
    protocol::Frame frame;
    try {
        // Inputs that are not one whole frame stop here, before any receive mode is tried.
        frame = protocol::decode_frame(bytes);
    } catch (const std::invalid_argument&) {
        return;
    }
    for (const auto mode :
         {net::TransportEncryptionMode::disabled, net::TransportEncryptionMode::optional,
          net::TransportEncryptionMode::required}) {
        // The security object is built anew for each mode with the same secret and context, so the
        // three attempts differ only in their mode.
        const net::TransportSecurity receive(mode, std::string(secret),
                                             std::string(net::client_to_server_context));
        try {
            const protocol::Frame opened = net::open_received_frame(frame, receive);
            fuzz::check(opened.message_type() != protocol::MessageType::encrypted,
                        "an opened frame is plain");
            // A frame opened in required mode must have arrived encrypted; in that mode a plain
            // frame has to end in one of the two exceptions.
            fuzz::check(mode != net::TransportEncryptionMode::required ||
                            frame.message_type() == protocol::MessageType::encrypted,
                        "required mode opens only encrypted frames");
        } catch (const std::invalid_argument&) {
        } catch (const std::runtime_error&) {
            // The mode refused the frame's form.
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The same bytes go to both targets, once as an envelope payload and once as a whole received
    // frame.
    const protocol::ByteView bytes = fuzz::input_bytes(data, size);
    fuzz_envelope(bytes);
    fuzz_received_frame(bytes);
    return 0;
}
