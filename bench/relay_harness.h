#pragma once
// Loopback traffic for measuring a relay from outside: the relay (or any other server) served in
// a child process of the measuring program, that process's figures from /proc, H.264-like video
// frames that carry their send time, and scripted hosts and viewers that read frames into a
// reused buffer so that the peers cost little next to the relay they measure.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/crypto/crypto.h"
#include "protocol/net/tcp_socket.h"
#include "protocol/status.h"
#include "server/server_options.h"

namespace brenmarlow::bench {

// ---------------------------------------------------------------------------------------------
// Child process

// A copy of the running program started with other arguments; its standard input and output
// are pipes to this process, its standard error is shared.
//
// Threading: one thread uses an instance at a time.
class ChildProcess {
  public:
    explicit ChildProcess(const std::vector<std::string>& arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void send_line(std::string_view line);
    // The next line without its line feed; throws when none arrives in time or the child ended.
    std::string read_line(std::int64_t timeout_ms);
    // Closes the child's input and waits for its exit status; kills it after the limit.
    int finish(std::int64_t timeout_ms);

  private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string pending_;
    std::optional<int> status_;
};

// What a child serves: start returns the listening port; stop ends the service; report gives
// one line of counts for the "counts" command.
struct ChildService {
    std::function<std::uint16_t()> start;
    std::function<void()> stop;
    std::function<std::string()> report;
};

// The child's side: prints "port <n>", then answers the commands "counts" (the report line),
// "trim" (returns freed heap to the system, answers "trimmed") and "stop" (or end of input),
// after which it stops the service, prints "stopped" and returns 0.
int serve_child(const ChildService& service);

// Line counts of a relay log by phrase. `phrases` are matched as substrings of each line.
//
// Threading: the relay's log writes under its own lock; the counts are atomics and may be read
// from any thread.
class CountingLog : public std::streambuf {
  public:
    explicit CountingLog(std::vector<std::string> phrases, std::string mirror_path = {});
    ~CountingLog() override;
    // "<phrase with blanks as underscores>=<count>" for each phrase, and "lines=<count>".
    std::string report() const;

  protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* data, std::streamsize count) override;

  private:
    void take(const char* data, std::size_t count);
    void finish_line();

    std::mutex mutex_;
    std::string line_;
    std::vector<std::string> phrases_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
    std::atomic<std::uint64_t> lines_{0};
    int mirror_ = -1;
};

// A relay served from this (child) process with the given options. Log lines are counted by
// `phrases` and, with a mirror path, copied to that file; the report adds "run_ended=1" once
// run() has returned on its own (a failure: only "stop" should end it).
int serve_relay_child(server::ServerOptions options, std::vector<std::string> phrases,
                      std::string mirror_path);

// Loopback relay options without discovery, on an ephemeral port.
server::ServerOptions loopback_options();

// Closes every descriptor above standard error: a child must not hold its parent's sockets.
void close_inherited_descriptors();

// ---------------------------------------------------------------------------------------------
// Figures of a process

struct ProcessFigures {
    std::uint64_t rss_kb = 0;
    std::uint64_t descriptors = 0;
    std::uint64_t threads = 0;
};

ProcessFigures process_figures(pid_t pid);
// User and system CPU time of every thread of the process, in seconds.
double process_cpu_seconds(pid_t pid);

// ---------------------------------------------------------------------------------------------
// Traffic

std::int64_t steady_ns();

// The device id of peer `index` of a kind (1 host, 2 viewer, ...), shaped like a UUIDv4.
std::string peer_device_id(unsigned kind, unsigned index);

// H.264-like stream: a large key frame opens every group, smaller deltas of varying size follow.
struct StreamShape {
    std::size_t keyframe_bytes = 600 * 1024;
    std::size_t delta_min_bytes = 10 * 1024;
    std::size_t delta_max_bytes = 30 * 1024;
    unsigned fps = 30;
    unsigned gop = 30;  // frames per group: one key frame per second at 30 fps
};

// A BMF1 frame (codec h264) of the given picture size whose picture starts with eight bytes for
// the send time; stamp_send_time fills them.
protocol::Bytes make_video_payload(std::uint64_t sequence, bool keyframe,
                                   std::size_t picture_bytes);
void stamp_send_time(protocol::Bytes& payload, std::size_t picture_bytes, std::int64_t at_ns);

struct VideoArrival {
    std::uint64_t sequence = 0;
    bool keyframe = false;
    std::int64_t sent_ns = 0;
};
// Reads the metadata and send time of a frame made by make_video_payload; empty otherwise.
std::optional<VideoArrival> read_video_arrival(protocol::ByteView payload);

// Reads whole frames into one reused buffer.
class FrameReader {
  public:
    struct Frame {
        std::uint16_t type = 0;
        protocol::ByteView payload;  // valid until the next read
    };
    // Waits up to wait_ms for the next frame to begin, then reads all of it within 5 s. Empty
    // when nothing began in time; throws on a broken or closed connection.
    std::optional<Frame> next(net::TcpSocket& socket, std::int64_t wait_ms);

  private:
    protocol::Bytes buffer_;
};

// Connects over loopback and sends a registration with the default relay token (codec h264
// when `h264`); nothing is awaited.
net::TcpSocket connect_and_register(std::uint16_t port, std::string_view role,
                                    const std::string& device, const std::string& target,
                                    bool h264 = true);

// The relay's answer to a status request with the default token; empty when none came.
std::optional<protocol::ServerStatus> request_status(std::uint16_t port);

// Value at the given fraction (0..1) of the samples by nearest rank; 0 without samples.
double percentile_ms(std::vector<std::int64_t> samples_ns, double fraction);

// A host that streams H.264-like video.
//
// Threading: the constructor starts a reader thread that drains what the relay sends the host
// (codec notices, key-frame requests, errors); stream() runs on the caller's thread and is the
// only sender. The destructor shuts the connection down and joins the reader.
class StreamingHost {
  public:
    StreamingHost(std::uint16_t port, std::string device);
    ~StreamingHost();
    StreamingHost(const StreamingHost&) = delete;
    StreamingHost& operator=(const StreamingHost&) = delete;

    const std::string& device() const { return device_; }
    // True once a codec notice has named each of the viewers.
    bool wait_for_viewers(const std::vector<std::string>& viewers, std::chrono::milliseconds limit);
    // Sends `frames` frames paced at the shape's rate, starting with a key frame, or until
    // `stop` is set. Returns how many were sent; stops early when the connection fails. A
    // later call goes on with the next sequence number and starts with a key frame again.
    std::uint64_t stream(const StreamShape& shape, std::uint64_t frames,
                         const std::atomic<bool>* stop = nullptr);
    // When set, the frame after a key-frame request from the relay is a key frame and starts
    // a new group, as an encoder would do it.
    void honour_keyframe_requests(bool honour) { honour_requests_.store(honour); }
    std::uint64_t keyframe_requests() const { return keyframe_requests_.load(); }
    std::uint64_t sent_bytes() const { return sent_bytes_.load(); }
    // The sequence number of the next frame stream() sends.
    std::uint64_t next_sequence() const { return next_sequence_; }
    net::TcpSocket& socket() { return socket_; }

  private:
    void read_loop();

    std::string device_;
    net::TcpSocket socket_;
    std::mt19937_64 random_{0x5eed};
    std::uint64_t next_sequence_ = 1;
    std::atomic<std::uint64_t> keyframe_requests_{0};
    std::atomic<bool> honour_requests_{false};
    std::atomic<bool> keyframe_due_{false};
    std::atomic<std::uint64_t> sent_bytes_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> noticed_viewers_;
    std::thread reader_;
};

// A viewer that reads its video as fast as it arrives and keeps the figures of what it got.
// Frames before the first measured sequence (a warm-up) are read and checked for gaps, but
// only their latencies are kept, apart from the figures.
//
// Threading: start() runs a reader thread until stop() or the end of the connection; the
// figures are read after stop(), or through the atomic counters at any time.
class VideoViewer {
  public:
    VideoViewer(std::uint16_t port, std::string device, const std::string& host_device);
    ~VideoViewer();
    VideoViewer(const VideoViewer&) = delete;
    VideoViewer& operator=(const VideoViewer&) = delete;

    void start(std::size_t expected_frames, std::uint64_t first_measured_sequence = 0);
    // Tells the reader thread to end after its current wait (up to 50 ms); stop() joins it.
    void request_stop() { stopping_.store(true); }
    void stop();

    const std::string& device() const { return device_; }
    net::TcpSocket& socket() { return socket_; }
    // Measured frames and their bytes.
    std::uint64_t frames() const { return frames_.load(); }
    std::uint64_t warmup_frames() const { return warmup_frames_.load(); }
    std::uint64_t bytes() const { return bytes_.load(); }
    // Steady-clock time of the latest frame, 0 before the first.
    std::int64_t last_arrival_ns() const { return last_arrival_ns_.load(); }
    // Frames whose sequence did not follow the previous one.
    std::uint64_t gaps() const { return gaps_; }
    bool connection_ended() const { return ended_.load(); }
    const std::vector<std::int64_t>& latencies_ns() const { return latencies_ns_; }
    const std::vector<std::int64_t>& warmup_latencies_ns() const { return warmup_latencies_ns_; }

  private:
    void read_loop();

    std::string device_;
    net::TcpSocket socket_;
    FrameReader reader_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> ended_{false};
    std::uint64_t first_measured_sequence_ = 0;
    std::atomic<std::uint64_t> frames_{0};
    std::atomic<std::uint64_t> warmup_frames_{0};
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::int64_t> last_arrival_ns_{0};
    std::uint64_t gaps_ = 0;
    std::uint64_t last_sequence_ = 0;
    std::vector<std::int64_t> latencies_ns_;
    std::vector<std::int64_t> warmup_latencies_ns_;
    std::thread thread_;
};

// What a viewer that stopped reading finds in its socket once it reads again.
struct GopCheck {
    std::uint64_t frames = 0;
    std::uint64_t keyframes = 0;
    std::uint64_t broken_groups = 0;  // delta frames that do not follow their predecessor
    bool connection_ended = false;
};
GopCheck drain_and_check_groups(net::TcpSocket& socket, std::int64_t quiet_ms);

}  // namespace brenmarlow::bench
