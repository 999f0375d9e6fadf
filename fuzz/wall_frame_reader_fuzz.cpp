// The screen-wall tile's non-blocking frame reader on a relay connection: the input is what the
// relay sends, read in the receive direction's plain and optional-encryption modes. The bytes
// arrive once all at once and once in small pieces with reads in between; both must give the
// same frames and the same end, every plain frame must be the bytes it was read from, and a
// closed connection must end the reading with the reader's failure, never a silent wait.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "launcher/wall/relay_frame_reader.h"

namespace {

using namespace brenmarlow;

// Keep in step with make_corpus.py.
constexpr std::string_view transport_secret = "fuzz-transport-secret";

struct Outcome {
    std::vector<protocol::Frame> frames;
    bool failed = false;
    std::size_t consumed = 0;  // bytes of the frames returned (plain mode)
};

bool write_all(int descriptor, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::send(descriptor, data, size, MSG_NOSIGNAL);
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Reads until the reader fails. `piece` 0 writes everything first; otherwise `piece` bytes are
// written before each read. A read that finds nothing while every byte and the close are already
// on the socket is a reader that would poll a dead connection forever.
Outcome read_all(protocol::ByteView input, net::TransportEncryptionMode mode, std::size_t piece) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        fuzz::fail("socketpair");
    }
    net::TcpSocket socket(pair[0]);
    const int writer = pair[1];
    launcher::RelayFrameReader reader;
    reader.security = net::TransportSecurity(mode, std::string(transport_secret),
                                             std::string(net::server_to_client_context));
    Outcome outcome;
    std::size_t written = 0;
    bool closed = false;
    const auto feed = [&](std::size_t count) {
        count = std::min(count, input.size() - written);
        if (!write_all(writer, input.data() + written, count)) {
            fuzz::fail("write to socket pair");
        }
        written += count;
        if (written == input.size() && !closed) {
            ::shutdown(writer, SHUT_WR);
            closed = true;
        }
    };
    feed(piece == 0 ? input.size() : piece);
    for (;;) {
        std::optional<protocol::Frame> frame;
        try {
            frame = launcher::receive_probe_frame(reader, socket);
        } catch (const std::runtime_error&) {
            outcome.failed = true;
            break;
        } catch (const std::invalid_argument&) {
            outcome.failed = true;
            break;
        }
        if (frame) {
            outcome.consumed += protocol::frame_header_bytes + frame->payload.size();
            outcome.frames.push_back(std::move(*frame));
            continue;
        }
        fuzz::check(!closed, "reader waits on a connection that has closed");
        feed(piece);
    }
    ::close(writer);
    return outcome;
}

bool same_frames(const std::vector<protocol::Frame>& a, const std::vector<protocol::Frame>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const protocol::Frame& x, const protocol::Frame& y) {
                          return x.type == y.type && x.payload == y.payload;
                      });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const protocol::ByteView input = fuzz::input_bytes(data, size);
    // Every reading of the stream ends with the close.
    const Outcome plain = read_all(input, net::TransportEncryptionMode::disabled, 0);
    fuzz::check(plain.failed, "reading ended without the connection's failure");
    fuzz::check(plain.consumed <= size, "frames hold more than was sent");
    // Plain frames are the bytes they came from, in order.
    protocol::Bytes again;
    for (const protocol::Frame& frame : plain.frames) {
        const protocol::Bytes encoded = protocol::encode_frame(frame.type, frame.payload);
        again.insert(again.end(), encoded.begin(), encoded.end());
    }
    fuzz::check(std::equal(again.begin(), again.end(), input.begin(),
                           input.begin() + static_cast<std::ptrdiff_t>(again.size())),
                "plain frames differ from the bytes sent");

    const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 13;
    const Outcome slow = read_all(input, net::TransportEncryptionMode::disabled, piece);
    fuzz::check(same_frames(plain.frames, slow.frames), "pieces change the plain frames");

    const Outcome sealed = read_all(input, net::TransportEncryptionMode::optional, 0);
    const Outcome sealed_slow = read_all(input, net::TransportEncryptionMode::optional, piece);
    fuzz::check(same_frames(sealed.frames, sealed_slow.frames), "pieces change the opened frames");
    return 0;
}
