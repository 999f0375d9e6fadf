/*
 * Benchmarks a relay server by re-running the current executable as a child process that hosts the
 * relay and answers one-line commands over its stdin and stdout pipes. The parent drives loopback
 * TCP traffic through that relay with synthetic hosts and viewers. Each host sends paced video
 * frames whose picture begins with a steady-clock send stamp, and each viewer reads that stamp
 * back on arrival to record latency and sequence gaps. The child counts its own log lines by
 * phrase, and the parent samples the child's memory, descriptors, threads and CPU time from /proc
 * and CPU clocks. The child's first output line is "port N"; after that it answers "counts",
 * "trim" and "stop", one reply line each.
 */
#include "bench/relay_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <ostream>
#include <stdexcept>

#include "platform/process_stat.h"
#include "protocol/control.h"
#include "protocol/frame.h"
#include "protocol/media.h"
#include "protocol/registration.h"
#include "protocol/support.h"
#include "server/relay_server.h"

extern char** environ;

namespace brenmarlow::bench {
namespace {

// The send stamp is a native-order int64 in the first bytes of every picture, so this is also the
// smallest picture size allowed.
constexpr std::size_t stamp_bytes = sizeof(std::int64_t);
// Upper clamp on picture size, and the size of the shared pattern that every picture is taken
// from.
constexpr std::size_t max_picture_bytes = 4 * 1024 * 1024;
// Once poll reports a frame, its header and payload together must arrive within this many
// milliseconds.
constexpr std::int64_t frame_read_limit_ms = 5000;

// Reads errno when called, so it must be built before any other call can overwrite errno.
std::runtime_error system_failure(const std::string& step) {
    return std::runtime_error(step + " failed with errno " + std::to_string(errno));
}

std::string self_executable() {
    std::string path(4096, '\0');
    // readlink writes no terminator, so the string is cut back to the returned length.
    ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0) throw system_failure("readlink /proc/self/exe");
    path.resize(static_cast<std::size_t>(length));
    return path;
}

// Picture bytes that every generated frame borrows; only the stamp differs per frame.
const protocol::Bytes& picture_pattern() {
    // Built once on first use. The bytes come from a fixed linear congruential sequence, each byte
    // taken from the top eight bits of the state, so every run sends identical picture bytes.
    static const protocol::Bytes pattern = [] {
        protocol::Bytes bytes(max_picture_bytes);
        std::uint32_t state = 0x9e3779b9u;
        for (std::uint8_t& byte : bytes) {
            state = state * 1664525u + 1013904223u;
            byte = static_cast<std::uint8_t>(state >> 24);
        }
        return bytes;
    }();
    return pattern;
}

std::uint64_t count_directory_entries(const std::string& path) {
    DIR* directory = ::opendir(path.c_str());
    // An unreadable directory, such as that of a process that has exited, counts as empty.
    if (directory == nullptr) return 0;
    const int own = ::dirfd(directory);
    const std::string own_name = std::to_string(own);
    // True when the path names this process's own /proc entry, either through /proc/self/ or
    // through its numeric pid.
    const bool self = path.rfind("/proc/self/", 0) == 0 ||
                      path.rfind("/proc/" + std::to_string(::getpid()) + "/", 0) == 0;
    std::uint64_t count = 0;
    while (dirent* entry = ::readdir(directory)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Reading our own descriptor table must not count the descriptor that reads it.
        if (self && path.find("/fd") != std::string::npos && name == own_name) continue;
        ++count;
    }
    ::closedir(directory);
    return count;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Child process

ChildProcess::ChildProcess(const std::vector<std::string>& arguments) {
    int to_child[2];
    int from_child[2];
    // Both pipes are close-on-exec; the dup2 actions below give the child fresh stdin and stdout
    // descriptors without that flag, so only those two ends survive the spawn.
    if (::pipe2(to_child, O_CLOEXEC) != 0) throw system_failure("pipe2");
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        ::close(to_child[0]);
        ::close(to_child[1]);
        throw system_failure("pipe2");
    }
    const std::string executable = self_executable();
    // argv[0] is the executable path; argv holds pointers into owned, which must stay alive until
    // posix_spawn returns.
    std::vector<std::string> owned{executable};
    owned.insert(owned.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : owned) argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    const int spawned =
        ::posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (spawned != 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        // posix_spawn returns its error number rather than setting errno, so the number is copied
        // into errno for system_failure.
        errno = spawned;
        throw system_failure("posix_spawn");
    }
    // The parent keeps the write end of the child's stdin and the read end of its stdout; the
    // other ends were closed above so that EOF can be seen on each pipe.
    to_child_ = to_child[1];
    from_child_ = from_child[0];
}

ChildProcess::~ChildProcess() {
    try {
        // Exceptions are swallowed because a destructor must not throw; the read end is closed
        // only after the child has been waited for.
        finish(5000);
    } catch (...) {
    }
    if (from_child_ >= 0) ::close(from_child_);
}

void ChildProcess::send_line(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t count = ::write(to_child_, text.data() + written, text.size() - written);
        // Retries after signal interruption and after partial writes; a zero-byte or failed write
        // throws.
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) throw system_failure("write to child");
        written += static_cast<std::size_t>(count);
    }
}

std::string ChildProcess::read_line(std::int64_t timeout_ms) {
    const auto deadline = net::deadline_after_ms(timeout_ms);
    for (;;) {
        // pending_ keeps any bytes read past the last newline, so a later call returns the next
        // line without reading again.
        if (auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        // The remaining time is recomputed on every pass, so timeout_ms bounds the whole call
        // rather than each poll.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) throw std::runtime_error("The child process did not answer in time.");
        pollfd waiting{from_child_, POLLIN, 0};
        int ready = ::poll(&waiting, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) throw system_failure("poll child");
        if (ready <= 0) continue;
        char buffer[4096];
        ssize_t count = ::read(from_child_, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        // A read of zero bytes means the child closed its stdout.
        if (count <= 0) throw std::runtime_error("The child process ended.");
        pending_.append(buffer, static_cast<std::size_t>(count));
    }
}

int ChildProcess::finish(std::int64_t timeout_ms) {
    // The first result is cached, so later calls, including the one in the destructor, return it
    // without waiting again.
    if (status_) return *status_;
    if (to_child_ >= 0) {
        ::close(to_child_);
        to_child_ = -1;
    }
    const auto deadline = net::deadline_after_ms(timeout_ms);
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (done < 0 && errno != EINTR) throw system_failure("waitpid");
        // Polls every 5 ms; when the deadline passes the child is killed and reaped, and -1 is
        // returned. A child ended by a signal also yields -1.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            status_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return *status_;
}

int serve_child(const ChildService& service) {
    // A child whose measuring parent died must not linger.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The port line must come first, because the parent reads it as the child's first reply.
    const std::uint16_t port = service.start();
    std::printf("port %u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
    char* line = nullptr;
    std::size_t capacity = 0;
    ssize_t length = 0;
    // EOF or "stop" ends the loop. Each reply is flushed, because stdout is a pipe and would
    // otherwise hold replies in its buffer.
    while ((length = ::getline(&line, &capacity, stdin)) > 0) {
        std::string_view command(line, static_cast<std::size_t>(length));
        // Strips CR as well as LF, so "stop\r\n" still matches "stop".
        while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) {
            command.remove_suffix(1);
        }
        if (command == "stop") break;
        if (command == "counts") {
            std::printf("%s\n", service.report().c_str());
        } else if (command == "trim") {
            ::malloc_trim(0);
            std::printf("trimmed\n");
        } else {
            std::printf("unknown\n");
        }
        std::fflush(stdout);
    }
    std::free(line);
    service.stop();
    std::printf("stopped\n");
    std::fflush(stdout);
    return 0;
}

CountingLog::CountingLog(std::vector<std::string> phrases, std::string mirror_path)
    : phrases_(std::move(phrases)),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(phrases_.size())) {
    // An empty path means no mirror; otherwise every log byte is also copied raw into a file that
    // is truncated on open.
    if (!mirror_path.empty()) {
        mirror_ = ::open(mirror_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (mirror_ < 0) throw system_failure("open " + mirror_path);
    }
}

CountingLog::~CountingLog() {
    if (mirror_ >= 0) ::close(mirror_);
}

// Spaces in phrases become underscores so that each pair stays a single token; for example phrases
// {"viewer left"} with 3 hits in 10 lines give "viewer_left=3 lines=10".
std::string CountingLog::report() const {
    std::string text;
    for (std::size_t i = 0; i < phrases_.size(); ++i) {
        std::string name = phrases_[i];
        std::replace(name.begin(), name.end(), ' ', '_');
        text += name + "=" + std::to_string(counts_[i].load()) + " ";
    }
    return text + "lines=" + std::to_string(lines_.load());
}

// No put area is set up here, so every character written reaches overflow or xsputn; EOF passes
// through without being taken.
CountingLog::int_type CountingLog::overflow(int_type ch) {
    if (ch != traits_type::eof()) {
        char c = static_cast<char>(ch);
        take(&c, 1);
    }
    return ch;
}

std::streamsize CountingLog::xsputn(const char* data, std::streamsize count) {
    take(data, static_cast<std::size_t>(count));
    return count;
}

void CountingLog::take(const char* data, std::size_t count) {
    // Both of the relay's streams write into this one buffer, possibly from several threads, so
    // the mutex keeps line assembly whole.
    std::lock_guard lock(mutex_);
    if (mirror_ >= 0) {
        // A lost mirror line only weakens a debugging aid.
        [[maybe_unused]] ssize_t ignored = ::write(mirror_, data, count);
    }
    // A line split across several writes is gathered in line_ and matched only once its newline
    // arrives; text after the last newline is never counted.
    for (std::size_t i = 0; i < count; ++i) {
        if (data[i] == '\n') {
            finish_line();
        } else {
            line_.push_back(data[i]);
        }
    }
}

void CountingLog::finish_line() {
    // Each phrase is counted at most once per line, however often it appears; relaxed ordering is
    // enough for counters that are only read for reports.
    lines_.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < phrases_.size(); ++i) {
        if (line_.find(phrases_[i]) != std::string::npos) {
            counts_[i].fetch_add(1, std::memory_order_relaxed);
        }
    }
    line_.clear();
}

server::ServerOptions loopback_options() {
    server::ServerOptions options;
    // Port 0 lets the system choose a free port, which the child then reports on its first line.
    options.listen = {"127.0.0.1", 0};
    options.discovery_enabled = false;
    return options;
}

int serve_relay_child(server::ServerOptions options, std::vector<std::string> phrases,
                      std::string mirror_path) {
    // The log is declared before the relay, so it outlives the relay that writes into it; out and
    // err both feed the same counts.
    CountingLog log(std::move(phrases), std::move(mirror_path));
    std::ostream out(&log);
    std::ostream err(&log);
    server::RelayServer relay(std::move(options), out, err);
    std::thread runner;
    std::string run_error;
    std::atomic<bool> run_ended{false};
    std::atomic<bool> stopping{false};
    ChildService service;
    // These lambdas capture locals by reference; that holds because serve_child returns before any
    // of them goes out of scope.
    service.start = [&]() -> std::uint16_t {
        runner = std::thread([&] {
            try {
                relay.run();
            } catch (const std::exception& error) {
                run_error = error.what();
            }
            // run_ended is set only when run returns without a requested stop, so the report flags
            // an unexpected end.
            if (!stopping.load()) run_ended.store(true);
        });
        const auto deadline = net::deadline_after_ms(5000);
        // Waits up to 5 s for the relay to bind, polling every 2 ms; if it never binds, port 0 is
        // printed.
        while (relay.listening_port() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return relay.listening_port();
    };
    service.stop = [&] {
        // stopping is set before relay.stop so that the normal return of run is not reported as
        // run_ended. run_error is read only after the join.
        stopping.store(true);
        relay.stop();
        if (runner.joinable()) runner.join();
        if (!run_error.empty()) std::fprintf(stderr, "relay ended: %s\n", run_error.c_str());
    };
    service.report = [&] { return log.report() + " run_ended=" + (run_ended.load() ? "1" : "0"); };
    return serve_child(service);
}

// Closes every descriptor from 3 upward and keeps stdin, stdout and stderr.
void close_inherited_descriptors() { ::close_range(3, ~0U, 0); }

// ---------------------------------------------------------------------------------------------
// Figures of a process

ProcessFigures process_figures(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    ProcessFigures figures;
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
        // The line looks like "VmRSS:   1234 kB"; strtoull skips the spaces and stops at the unit.
        // A missing line leaves the default.
        if (line.rfind("VmRSS:", 0) == 0) {
            figures.rss_kb = std::strtoull(line.c_str() + 6, nullptr, 10);
        }
    }
    // Open descriptors and threads are counted as entries of the fd and task directories.
    figures.descriptors = count_directory_entries(base + "/fd");
    figures.threads = count_directory_entries(base + "/task");
    return figures;
}

double process_cpu_seconds(pid_t pid) {
    clockid_t clock;
    timespec now{};
    // The per-process CPU clock is preferred; /proc stat is the fallback.
    if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &now) == 0) {
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    }
    // Fields 14 and 15 of stat: user and system time in clock ticks.
    const auto stat = platform::read_process_stat(pid);
    // At least 13 fields are needed for index 12. An unreadable stat gives 0, and ticks are
    // converted with the system tick rate, so 250 ticks at 100 per second gives 2.5 s.
    if (!stat || stat->fields.size() < 13) return 0;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::stod(stat->fields[11]) + std::stod(stat->fields[12])) / ticks;
}

// ---------------------------------------------------------------------------------------------
// Traffic

std::int64_t steady_ns() {
    // Monotonic clock, so wall-clock changes cannot distort the latency between a send stamp and
    // its arrival.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string peer_device_id(unsigned kind, unsigned index) {
    char text[40];
    // Formats an id shaped like a UUID: kind 1 and index 5 give
    // "00000001-0000-4000-8000-000000000005", 36 characters in a 40-byte buffer.
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", kind, index);
    return text;
}

protocol::Bytes make_video_payload(std::uint64_t sequence, bool keyframe,
                                   std::size_t picture_bytes) {
    // Clamps the picture size; 2 bytes becomes 8, and 10 MiB becomes 4 MiB. The send stamp is
    // written into the encoded payload afterwards by stamp_send_time.
    picture_bytes = std::clamp(picture_bytes, stamp_bytes, max_picture_bytes);
    protocol::VideoFrameView frame;
    frame.has_metadata = true;
    frame.sequence = sequence;
    frame.capture_timestamp_ms = static_cast<std::uint64_t>(protocol::unix_time_ms());
    frame.width = 1920;
    frame.height = 1080;
    frame.codec = protocol::VideoCodec::h264;
    frame.keyframe = keyframe;
    frame.picture = protocol::ByteView(picture_pattern().data(), picture_bytes);
    return protocol::encode_video_frame(frame);
}

void stamp_send_time(protocol::Bytes& payload, std::size_t picture_bytes, std::int64_t at_ns) {
    picture_bytes = std::clamp(picture_bytes, stamp_bytes, max_picture_bytes);
    // Requires the same picture_bytes passed to make_video_payload and assumes the picture ends
    // the payload; with a 1000-byte payload and a 600-byte picture, the stamp goes at offset 400.
    std::memcpy(payload.data() + (payload.size() - picture_bytes), &at_ns, stamp_bytes);
}

std::optional<VideoArrival> read_video_arrival(protocol::ByteView payload) {
    try {
        protocol::VideoFrameView view = protocol::parse_video_frame_view(payload);
        // Payloads that fail to parse, or whose picture is too short to hold a stamp, give nullopt
        // instead of throwing.
        if (view.picture.size() < stamp_bytes) return std::nullopt;
        VideoArrival arrival{view.sequence, view.keyframe, 0};
        std::memcpy(&arrival.sent_ns, view.picture.data(), stamp_bytes);
        return arrival;
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

std::optional<FrameReader::Frame> FrameReader::next(net::TcpSocket& socket, std::int64_t wait_ms) {
    pollfd waiting{socket.native_handle(), POLLIN, 0};
    // A negative wait is treated as 0; a quiet socket or an interrupted poll returns nullopt,
    // while receive and header errors propagate.
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::max<std::int64_t>(wait_ms, 0)));
    if (ready == 0 || (ready < 0 && errno == EINTR)) return std::nullopt;
    std::uint8_t header[protocol::frame_header_bytes];
    const auto deadline = net::deadline_after_ms(frame_read_limit_ms);
    net::recv_exact_until(socket, header, sizeof header, deadline);
    protocol::FrameHeader decoded = protocol::decode_frame_header({header, sizeof header});
    // buffer_ only grows; the returned view points into it and is valid only until the next call.
    if (buffer_.size() < decoded.payload_length) buffer_.resize(decoded.payload_length);
    net::recv_exact_until(socket, buffer_.data(), decoded.payload_length, deadline);
    return Frame{decoded.type, protocol::ByteView(buffer_.data(), decoded.payload_length)};
}

net::TcpSocket connect_and_register(std::uint16_t port, std::string_view role,
                                    const std::string& device, const std::string& target,
                                    bool h264) {
    // Sends registration without waiting for an answer. When h264 is false, no codec list is set.
    net::TcpSocket socket = net::TcpSocket::connect("127.0.0.1", port, 2000);
    const protocol::VideoCodec codecs[] = {protocol::VideoCodec::h264};
    protocol::RegistrationInputs inputs;
    inputs.role = role;
    inputs.device = device;
    inputs.target = target;
    inputs.token = server::default_relay_token;
    if (h264) inputs.video_codecs = codecs;
    net::send_frame(socket, protocol::MessageType::registration,
                    protocol::as_bytes(protocol::encode_registration(inputs)), 2000);
    return socket;
}

std::optional<protocol::ServerStatus> request_status(std::uint16_t port) {
    try {
        // Uses a fresh connection for each request; a failed connection, a timeout or a reply of
        // the wrong type all give nullopt. Replies are capped at 1 MiB.
        net::TcpSocket socket = net::TcpSocket::connect("127.0.0.1", port, 2000);
        net::send_frame(
            socket, protocol::MessageType::status_request,
            protocol::as_bytes(protocol::encode_status_request(server::default_relay_token)), 2000);
        protocol::Frame answer = net::receive_frame_until(socket, 2000, 1024 * 1024);
        if (answer.message_type() != protocol::MessageType::status_response) return std::nullopt;
        return protocol::decode_status_response(protocol::as_text(answer.payload));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

double percentile_ms(std::vector<std::int64_t> samples_ns, double fraction) {
    if (samples_ns.empty()) return 0;
    // Nearest rank: with 10 samples, 0.95 gives rank 10 and index 9, the largest, and 0.5 gives
    // index 4. The samples are taken by value because nth_element reorders them.
    std::size_t rank =
        static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples_ns.size())));
    std::size_t index = std::min(samples_ns.size() - 1, rank == 0 ? 0 : rank - 1);
    std::nth_element(samples_ns.begin(), samples_ns.begin() + static_cast<std::ptrdiff_t>(index),
                     samples_ns.end());
    return static_cast<double>(samples_ns[index]) / 1e6;
}

StreamingHost::StreamingHost(std::uint16_t port, std::string device)
    : device_(std::move(device)), socket_(connect_and_register(port, "host", device_, "")) {
    reader_ = std::thread([this] { read_loop(); });
}

StreamingHost::~StreamingHost() {
    // read_loop checks is_open at least every 100 ms, so closing the socket first lets the join
    // return.
    socket_.close();
    if (reader_.joinable()) reader_.join();
}

void StreamingHost::read_loop() {
    FrameReader reader;
    try {
        while (socket_.is_open()) {
            auto frame = reader.next(socket_, 100);
            if (!frame ||
                frame->type != static_cast<std::uint16_t>(protocol::MessageType::stream_control)) {
                continue;
            }
            protocol::StreamControl control = protocol::decode_stream_control(frame->payload);
            // Every keyframe request is counted, but it only changes the stream when
            // honour_requests_ is set; stream consumes keyframe_due_ once.
            if (control.action == "video_keyframe_request") {
                keyframe_requests_.fetch_add(1);
                if (honour_requests_.load()) keyframe_due_.store(true);
            } else if (!control.viewer.empty()) {
                {
                    std::lock_guard lock(mutex_);
                    noticed_viewers_.insert(control.viewer);
                }
                changed_.notify_all();
            }
        }
    } catch (const std::exception&) {
        // The connection ended; stream() notices on its next send.
    }
}

bool StreamingHost::wait_for_viewers(const std::vector<std::string>& viewers,
                                     std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Returns true as soon as every listed id has been seen, right away for an empty list, and
    // false on timeout.
    return changed_.wait_for(lock, limit, [&] {
        return std::all_of(viewers.begin(), viewers.end(),
                           [&](const std::string& id) { return noticed_viewers_.count(id) != 0; });
    });
}

std::uint64_t StreamingHost::stream(const StreamShape& shape, std::uint64_t frames,
                                    const std::atomic<bool>* stop) {
    // uniform_int_distribution is inclusive at both ends and needs the minimum to be no larger
    // than the maximum.
    std::uniform_int_distribution<std::size_t> delta_size(shape.delta_min_bytes,
                                                          shape.delta_max_bytes);
    // An fps or gop of 0 is treated as 1. At 30 fps the period is 33,333,333 ns.
    const auto period = std::chrono::nanoseconds(1000000000LL / std::max(shape.fps, 1u));
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t sent = 0;
    std::uint64_t group_start = 0;
    for (std::uint64_t i = 0; i < frames; ++i) {
        if (stop != nullptr && stop->load()) break;
        // Frames are sent on an absolute schedule, start plus i periods, so late wakeups do not
        // add up; at 30 fps frame 3 is due at 100 ms.
        std::this_thread::sleep_until(start + period * static_cast<std::int64_t>(i));
        // A consumed request restarts the group here, making this frame a keyframe; with gop 30
        // and a request at i=45, keyframes fall at 45, 75 and so on.
        if (keyframe_due_.exchange(false)) group_start = i;
        const bool keyframe = (i - group_start) % std::max(shape.gop, 1u) == 0;
        const std::size_t size = keyframe ? shape.keyframe_bytes : delta_size(random_);
        // next_sequence_ keeps counting across calls, so sequences stay contiguous over several
        // stream runs.
        protocol::Bytes payload = make_video_payload(next_sequence_++, keyframe, size);
        // The stamp is taken just before sending, so the measured latency leaves out frame
        // encoding.
        stamp_send_time(payload, size, steady_ns());
        try {
            net::send_frame(socket_, protocol::MessageType::video_frame, payload, 5000);
        } catch (const std::exception&) {
            // A failed send ends the run early; the return value counts only frames actually sent,
            // with header bytes included in sent_bytes_.
            break;
        }
        sent_bytes_.fetch_add(payload.size() + protocol::frame_header_bytes);
        ++sent;
    }
    return sent;
}

VideoViewer::VideoViewer(std::uint16_t port, std::string device, const std::string& host_device)
    : device_(std::move(device)),
      socket_(connect_and_register(port, "viewer", device_, host_device)) {}

VideoViewer::~VideoViewer() { stop(); }

// Sequences below first_measured_sequence count as warmup. Space is reserved up front so the read
// thread seldom reallocates while timing.
void VideoViewer::start(std::size_t expected_frames, std::uint64_t first_measured_sequence) {
    first_measured_sequence_ = first_measured_sequence;
    latencies_ns_.reserve(expected_frames);
    if (first_measured_sequence > 1) warmup_latencies_ns_.reserve(first_measured_sequence);
    thread_ = std::thread([this] { read_loop(); });
}

void VideoViewer::stop() {
    // read_loop checks the flag at least every 50 ms, so the join returns shortly after.
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
}

void VideoViewer::read_loop() {
    try {
        while (!stopping_.load()) {
            auto frame = reader_.next(socket_, 50);
            if (!frame ||
                frame->type != static_cast<std::uint16_t>(protocol::MessageType::video_frame)) {
                continue;
            }
            const std::int64_t now = steady_ns();
            auto arrival = read_video_arrival(frame->payload);
            if (arrival) {
                // A gap is any stamped frame that does not follow the previous one by exactly one;
                // the first stamped frame never counts as a gap.
                if (last_sequence_ != 0 && arrival->sequence != last_sequence_ + 1) ++gaps_;
                last_sequence_ = arrival->sequence;
                if (arrival->sequence < first_measured_sequence_) {
                    warmup_latencies_ns_.push_back(now - arrival->sent_ns);
                    warmup_frames_.fetch_add(1, std::memory_order_relaxed);
                    // Warmup frames skip the byte, frame and last-arrival counters as well as the
                    // measured latencies.
                    continue;
                }
                latencies_ns_.push_back(now - arrival->sent_ns);
            }
            // Video frames that carry no readable stamp still count toward bytes and frames.
            bytes_.fetch_add(frame->payload.size() + protocol::frame_header_bytes,
                             std::memory_order_relaxed);
            last_arrival_ns_.store(now, std::memory_order_relaxed);
            frames_.fetch_add(1, std::memory_order_relaxed);
        }
    } catch (const std::exception&) {
        // Any receive or decode error ends the loop and marks the viewer ended.
        ended_.store(true);
    }
}

GopCheck drain_and_check_groups(net::TcpSocket& socket, std::int64_t quiet_ms) {
    GopCheck check;
    FrameReader reader;
    std::uint64_t previous = 0;
    try {
        // Drains until no frame arrives within quiet_ms or the connection fails.
        while (auto frame = reader.next(socket, quiet_ms)) {
            if (frame->type != static_cast<std::uint16_t>(protocol::MessageType::video_frame)) {
                continue;
            }
            auto arrival = read_video_arrival(frame->payload);
            if (!arrival) continue;
            if (arrival->keyframe) {
                ++check.keyframes;
            } else if (check.frames == 0 || arrival->sequence != previous + 1) {
                ++check.broken_groups;
            }
            previous = arrival->sequence;
            ++check.frames;
        }
    } catch (const std::exception&) {
        check.connection_ended = true;
    }
    return check;
}

}  // namespace brenmarlow::bench
