/*
 * Runs a set of scripted screen-wall hosts, each on its own thread, that connect to a relay over
 * TCP, register as H.264 hosts and stream a still picture until told to stop. The constructor
 * starts one thread per host running run_host, which encodes its picture once, then loops over
 * connecting, registering, sending frames on a timer and reacting to stream controls, and
 * reconnects after any failure. The threads share only options_ and atomic counters, which tests
 * read while the hosts run; the destructor sets stopping_ and joins them.
 */
#include "tests/support/scripted_wall_hosts.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "protocol/control.h"
#include "protocol/media.h"
#include "protocol/net/tcp_socket.h"
#include "protocol/net/transport_security.h"
#include "protocol/registration.h"
#include "tests/support/video_test_stream.h"

namespace brenmarlow::test_support {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Milliseconds allowed for connecting, for each send and for each receive once data is waiting.
constexpr std::int64_t io_timeout_ms = 2000;
// Pause before reconnecting, so a relay that is down or refusing is not retried in a tight loop.
constexpr auto reconnect_delay = 200ms;
// Largest payload accepted from the relay, 1 MiB; a host only expects small control messages.
constexpr std::uint32_t control_payload_limit_bytes = 1U << 20;

// Reads the whole file and strips spaces, tabs, CR and LF from both ends; a missing or unreadable
// file gives nullopt, and so does one holding only blanks.
std::optional<std::string> trimmed_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.back())) text.pop_back();
    const auto first = std::find_if_not(text.begin(), text.end(), blank);
    text.erase(text.begin(), first);
    if (text.empty()) return std::nullopt;
    return text;
}

// 5 x 7 block digits, one row per byte, bit 4 the left column.
constexpr std::uint8_t digit_rows[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
};

// Every viewer id a host allows, "viewer-wall-001" to "viewer-wall-100", zero-padded to three
// digits.
std::vector<std::string> wall_viewer_ids() {
    std::vector<std::string> ids;
    for (unsigned slot = 1; slot <= 100; ++slot) {
        char text[32];
        std::snprintf(text, sizeof text, "viewer-wall-%03u", slot);
        ids.emplace_back(text);
    }
    return ids;
}

// Wall-clock milliseconds since the Unix epoch, used as each frame's capture timestamp.
std::uint64_t unix_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

std::optional<LanRelayCredentials> read_lan_relay_credentials(
    const std::filesystem::path& data_directory) {
    const std::filesystem::path folder = data_directory / "lan-wall";
    std::optional<std::string> token = trimmed_file(folder / "server.token");
    std::optional<std::string> secret = trimmed_file(folder / "transport.secret");
    // Both files must hold text; one without the other still gives nullopt.
    if (!token || !secret) return std::nullopt;
    return LanRelayCredentials{std::move(*token), std::move(*secret)};
}

std::array<std::uint8_t, 3> wall_host_colour(unsigned index) {
    static constexpr std::array<std::array<std::uint8_t, 3>, scripted_wall_host_colours> colours{{
        {230, 25, 75},
        {60, 180, 75},
        {255, 225, 25},
        {0, 130, 200},
        {245, 130, 48},
        {145, 30, 180},
        {70, 240, 240},
        {240, 50, 230},
        {210, 245, 60},
        {250, 190, 212},
        {0, 128, 128},
        {100, 100, 100},
        {170, 110, 40},
        {255, 250, 200},
        {128, 0, 0},
        {0, 0, 128},
    }};
    // Wraps, so index 16 gets the same colour as index 0.
    return colours[index % scripted_wall_host_colours];
}

std::vector<std::uint8_t> wall_host_picture_bgra(unsigned index, std::uint32_t width,
                                                 std::uint32_t height) {
    const auto [r, g, b] = wall_host_colour(index);
    // Four bytes per pixel with no row padding, so the stride is width * 4.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t at = 0; at < pixels.size(); at += 4) {
        pixels[at] = b;
        pixels[at + 1] = g;
        pixels[at + 2] = r;
        pixels[at + 3] = 255;
    }
    // The number fills at most the top-left quarter: digits of 5 x 7 blocks, one block a
    // 28th of the height, a block's gap between digits.
    const std::uint8_t ink = (r * 299 + g * 587 + b * 114) / 1000 > 128 ? 0 : 255;
    // At least one pixel even below 28 rows. Example: height 180 gives block 6, so each digit is
    // 30 x 42 pixels starting at (12, 12).
    const std::uint32_t block = std::max<std::uint32_t>(height / 28, 1);
    // The drawn number is 1-based: index 9 draws "10".
    const std::string digits = std::to_string(index + 1);
    std::uint32_t left = block * 2;
    const std::uint32_t top = block * 2;
    for (const char digit : digits) {
        const auto& rows = digit_rows[digit - '0'];
        for (std::uint32_t row = 0; row < 7; ++row) {
            for (std::uint32_t column = 0; column < 5; ++column) {
                if ((rows[row] & (0x10U >> column)) == 0) continue;
                for (std::uint32_t y = top + row * block; y < top + (row + 1) * block; ++y) {
                    for (std::uint32_t x = left + column * block;
                         x < left + (column + 1) * block && x < width / 2 && y < height / 2; ++x) {
                        std::uint8_t* pixel =
                            &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
                        pixel[0] = pixel[1] = pixel[2] = ink;
                    }
                }
            }
        }
        // Five blocks of digit plus one of gap: with block 6 the second digit of "10" starts at x
        // 48.
        left += block * 6;
    }
    return pixels;
}

ScriptedWallHosts::ScriptedWallHosts(ScriptedWallHostsOptions options)
    : options_(std::move(options)) {
    for (unsigned index = 0; index < options_.count; ++index) {
        // The lambda captures this; every member the threads use is declared before threads_, so
        // it is built before any thread starts.
        threads_.emplace_back([this, index] { run_host(index); });
    }
}

ScriptedWallHosts::~ScriptedWallHosts() {
    // Threads check this between polls of at most 100 ms and between 20 ms sleeps; a send or
    // receive already under way can take up to io_timeout_ms first.
    stopping_.store(true);
    for (std::thread& thread : threads_) thread.join();
}

std::string ScriptedWallHosts::device_id(unsigned index) const {
    char number[16];
    // At least two digits: index 0 gives "01", index 99 gives "100".
    std::snprintf(number, sizeof number, "%02u", index + 1);
    return options_.device_prefix + number;
}

// One host: connect and register, then send a frame on every tick and answer the relay's stream
// controls between ticks; any failure starts over with a new connection.
void ScriptedWallHosts::run_host(unsigned index) {
    // Two access units of the still picture: a key frame and a frame that refers to it.
    std::vector<EncodedAccessUnit> units;
    // If the encoder cannot be made or fails, the host counts the failure and its thread ends
    // without ever connecting.
    try {
        TestVideoEncoder encoder("libx264", options_.width, options_.height, options_.fps, 800);
        const auto picture = wall_host_picture_bgra(index, options_.width, options_.height);
        units.push_back(encoder.encode(picture, true));
        units.push_back(encoder.encode(picture, false));
    } catch (const std::exception&) {
        encoder_failures_.fetch_add(1);
        return;
    }
    const std::string device = device_id(index);
    const std::vector<std::string> viewers = wall_viewer_ids();
    const std::vector<protocol::VideoCodec> codecs{protocol::VideoCodec::h264};
    // Each direction has its own security object: outgoing frames use the client-to-server
    // context, incoming ones the server-to-client context, both under the relay's secret.
    const net::TransportSecurity send(net::TransportEncryptionMode::required,
                                      options_.transport_secret,
                                      std::string(net::client_to_server_context));
    const net::TransportSecurity receive(net::TransportEncryptionMode::required,
                                         options_.transport_secret,
                                         std::string(net::server_to_client_context));
    std::uint64_t sequence = 0;
    // Kept at 1 or more, so the tick period 1000 / fps below never divides by zero.
    int fps = std::max(1, options_.fps);
    while (!stopping_.load()) {
        net::TcpSocket socket;
        bool registered = false;
        try {
            socket = net::TcpSocket::connect(options_.address, options_.port, io_timeout_ms);
            protocol::RegistrationInputs inputs;
            inputs.role = "host";
            inputs.device = device;
            inputs.token = options_.token;
            inputs.allow_viewers = viewers;
            inputs.video_codecs = codecs;
            net::send_secured_frame(socket, protocol::MessageType::registration,
                                    protocol::as_bytes(protocol::encode_registration(inputs)),
                                    io_timeout_ms, send);
            // Counted only after the registration went out; registered lets the cleanup below undo
            // this exactly once.
            registrations_.fetch_add(1);
            registered_.fetch_add(1);
            registered = true;
            bool keyframe_next = true;
            auto next_frame = Clock::now();
            while (!stopping_.load()) {
                const auto now = Clock::now();
                if (now >= next_frame) {
                    // Alternates key frame and dependent frame, so every second frame is a key
                    // frame.
                    const EncodedAccessUnit& unit = units[keyframe_next ? 0 : 1];
                    protocol::VideoFrame frame;
                    frame.has_metadata = true;
                    // The sequence is declared outside the connection loop, so it keeps rising
                    // across reconnects.
                    frame.sequence = ++sequence;
                    frame.capture_timestamp_ms = unix_ms();
                    frame.width = options_.width;
                    frame.height = options_.height;
                    frame.codec = protocol::VideoCodec::h264;
                    frame.keyframe = unit.keyframe;
                    frame.picture.assign(unit.bytes.begin(), unit.bytes.end());
                    net::send_secured_frame(socket, protocol::MessageType::video_frame,
                                            protocol::encode_video_frame(frame), io_timeout_ms,
                                            send);
                    frames_sent_.fetch_add(1);
                    keyframe_next = !keyframe_next;
                    // The next tick is one period after the last, but never in the past: after a
                    // stall the host sends one frame and resumes pacing instead of a burst. At 5
                    // fps the period is 200 ms.
                    next_frame = std::max(next_frame + std::chrono::milliseconds(1000 / fps), now);
                }
                // Short waits, so a stop is seen soon.
                const auto wait = std::min<Clock::duration>(next_frame - Clock::now(), 100ms);
                pollfd readable{socket.native_handle(), POLLIN, 0};
                // The wait is negative when a tick is already due; it is clamped to 0 so poll
                // returns at once.
                const int ready = ::poll(
                    &readable, 1,
                    static_cast<int>(std::max<std::int64_t>(
                        0, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count())));
                if (ready < 0) throw std::runtime_error("poll failed");
                // Nothing to read: go round to send the next frame or see a stop.
                if (ready == 0) continue;
                // Data is waiting, so this reads one whole frame, allowing io_timeout_ms for the
                // rest of it.
                const protocol::Frame received = net::receive_secured_frame_within(
                    socket, io_timeout_ms, control_payload_limit_bytes, receive);
                // Any message other than a stream control is ignored.
                if (received.message_type() != protocol::MessageType::stream_control) continue;
                const protocol::StreamControl control =
                    protocol::decode_stream_control(received.payload);
                if (control.action == "video_keyframe_request") {
                    keyframe_requests_.fetch_add(1);
                    keyframe_next = true;
                    // Moving the tick to now makes the next pass send the key frame at once.
                    next_frame = Clock::now();
                } else if (control.action == "video_policy" && control.capture_fps > 0) {
                    // The new rate sets the period from the next tick on; a rate of 0 or below is
                    // ignored.
                    fps = control.capture_fps;
                }
            }
        } catch (const std::exception&) {
            // Refused, closed or not listening yet: start over below.
        }
        // Undoes this connection's share of registered_count before the host reconnects.
        if (registered) registered_.fetch_sub(1);
        socket.close();
        // The delay is slept in 20 ms steps so a stop during it is noticed soon.
        const auto resume = Clock::now() + reconnect_delay;
        while (!stopping_.load() && Clock::now() < resume) std::this_thread::sleep_for(20ms);
    }
}

}  // namespace brenmarlow::test_support
