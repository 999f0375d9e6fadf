// LAN discovery datagrams: the responder's reader of a request and the seeker's readers and
// proof check of an answer. The seeds carry answers proven under the nonce and token below.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "protocol/net/discovery.h"

namespace {

using namespace brenmarlow;

constexpr std::string_view expected_nonce = "0123456789abcdef0123456789abcdef";
constexpr std::string_view token = "fuzz-discovery-token";

bool is_one_line(std::string_view text) { return text.find('\n') == std::string_view::npos; }

void fuzz_request(std::string_view datagram) {
    const std::optional<std::string> nonce = net::parse_lan_discovery_request(datagram);
    if (!nonce) {
        return;
    }
    fuzz::check(!nonce->empty() && is_one_line(*nonce), "request nonce is one non-empty line");
    // The answer the responder would send must convince the seeker that sent this nonce, as
    // long as the nonce survives the line rules (a trailing CR is cut on both sides).
    if (nonce->find('\r') == std::string::npos) {
        const std::string answer = net::lan_discovery_answer("relay.example:38580", *nonce, token);
        fuzz::check(net::verify_lan_discovery_answer(answer, *nonce, token) ==
                        std::optional<std::string>("relay.example:38580"),
                    "responder answer verifies");
    }
}

void fuzz_answer(std::string_view datagram) {
    const std::optional<std::string> endpoint = net::parse_lan_discovery_answer(datagram);
    if (endpoint) {
        fuzz::check(!endpoint->empty() && is_one_line(*endpoint), "answer endpoint is one line");
        net::parse_advertised_endpoint(*endpoint);
    }
    for (const std::string_view answer_token : {token, net::default_relay_token}) {
        const std::optional<std::string> verified =
            net::verify_lan_discovery_answer(datagram, expected_nonce, answer_token);
        if (verified) {
            fuzz::check(verified == endpoint, "verified endpoint is the answer's endpoint");
            fuzz::check(net::parse_advertised_endpoint(*verified).has_value(),
                        "verified endpoint names a host");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view datagram = fuzz::input_text(data, size);
    fuzz_request(datagram);
    fuzz_answer(datagram);
    const std::optional<std::string> value = net::find_line_value(datagram, "proof=");
    if (value) {
        fuzz::check(!value->empty() && is_one_line(*value), "line value is one non-empty line");
    }
    return 0;
}
