// The HTTP request head that the relay reads on its port when a peer's first bytes look like a
// request line rather than a frame: the prefix test and the strict head reader.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "server/control_bundle.h"

namespace {

using namespace brenmarlow;

bool is_capital(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const protocol::ByteView bytes = fuzz::input_bytes(data, size);
    if (size >= 4 && server::is_http_method_prefix(bytes.first(4))) {
        fuzz::check(fuzz::input_text(data, 4) != "BMP1", "frame magic is never a request");
    }
    const std::string_view head = fuzz::input_text(data, size);
    try {
        const server::HttpRequestHead request = server::parse_http_request(head);
        fuzz::check(request.method.size() >= 3 && request.method.size() <= 16, "method length");
        for (const char c : request.method) {
            fuzz::check(is_capital(c), "method is capital letters");
        }
        fuzz::check(!request.target.empty() && request.target.front() == '/' &&
                        request.target.find(' ') == std::string_view::npos,
                    "target is one path word");
        fuzz::check(head.starts_with(request.method + " " + request.target + " HTTP/1."),
                    "method and target come from the request line");
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
