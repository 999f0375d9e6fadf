// Viewer figures: a scripted relay sends 1920x1080 JPEG frames at 60 fps to a viewer session
// whose window is 1280x720 (offscreen Qt unless QT_QPA_PLATFORM says otherwise). Reports the
// paint time and the receive-to-present latency (relay send to the end of the paint that first
// showed the frame; loopback makes send and receive the same moment), p50 and p99.
//
// Options: --seconds N (default 5).

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "client/capture/jpeg_encoder.h"
#include "client/viewer/viewer_session.h"
#include "client/viewer/window/viewer_window.h"
#include "protocol/frame.h"
#include "protocol/media.h"
#include "protocol/net/tcp_socket.h"

namespace {

using namespace brenmarlow;
using Clock = std::chrono::steady_clock;

// Microseconds on the steady clock, used both for the relay's send stamps and for the paint
// observer's reading. Only differences between two calls mean anything, because the clock's epoch
// is arbitrary.
std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
        .count();
}

// Sequence numbers travel in the frame's (invisible) cursor x so the window side can tell
// which frame it painted.
class TimedWindow final : public client::ViewerSessionWindow {
  public:
    // Wraps the real window. Every override forwards to it, and JPEG submissions are also numbered
    // on the way through.
    explicit TimedWindow(std::shared_ptr<client::ViewerWindow> inner) : inner_(std::move(inner)) {}

    // Each JPEG submission gets the next submission number (1, 2, 3, ...), mapped to the relay
    // sequence carried in the cursor's x. The paint observer in main looks frames up by the number
    // it is handed, so that number must count submissions the same way.
    bool submit_jpeg_frame(std::span<const std::uint8_t> jpeg,
                           const std::optional<protocol::CursorState>& cursor) override {
        {
            std::lock_guard lock(mutex_);
            // A frame without a cursor maps to 0. Relay sequences start at 1, so 0 never matches a
            // send stamp and such a paint yields no latency sample.
            number_to_sequence_[++submissions_] = cursor ? cursor->x : 0;
        }
        // The cursor is dropped before forwarding, so the inner window never draws the
        // sequence-carrying cursor.
        return inner_->submit_jpeg_frame(jpeg, std::nullopt);
    }
    // BGRA frames are forwarded with their cursor and are not numbered, so a paint of one has no
    // sequence to look up.
    bool submit_bgra_frame(std::uint32_t w, std::uint32_t h, std::uint32_t s,
                           std::span<const std::uint8_t> p,
                           const std::optional<protocol::CursorState>& c) override {
        return inner_->submit_bgra_frame(w, h, s, p, c);
    }
    void set_status(std::string text) override { inner_->set_status(std::move(text)); }
    void stop_message_loop() override { inner_->stop_message_loop(); }
    void set_remote_cursor(const client::RemoteCursorState& c) override {
        inner_->set_remote_cursor(c);
    }
    void update_stats(const client::ViewerStatsSnapshot& s) override { inner_->update_stats(s); }
    void set_input_handler(client::ViewerInputHandler h) override {
        inner_->set_input_handler(std::move(h));
    }
    bool is_open() const override { return inner_->is_open(); }
    bool input_released() const override { return inner_->input_released(); }
    void begin_message_loop() override { inner_->begin_message_loop(); }
    int run_message_loop() override { return inner_->run_message_loop(); }
    void end_message_loop() override { inner_->end_message_loop(); }
    void close() override { inner_->close(); }

    // Returns -1 for a number never submitted. -1 is never a key in the relay's send map, so the
    // lookup in main finds nothing and records no latency.
    std::int32_t sequence_of(std::uint64_t number) {
        std::lock_guard lock(mutex_);
        const auto found = number_to_sequence_.find(number);
        return found == number_to_sequence_.end() ? -1 : found->second;
    }

  private:
    std::shared_ptr<client::ViewerWindow> inner_;
    std::mutex mutex_;
    // Pre-incremented in submit_jpeg_frame, so the first key stored is 1.
    std::uint64_t submissions_ = 0;
    // One entry per submission is kept for the whole run, so any later paint can still be
    // resolved.
    std::map<std::uint64_t, std::int32_t> number_to_sequence_;
};

// Nearest-rank by truncation on a sorted copy, so the caller's vector is untouched. With 10
// values, p 0.99 gives index floor(0.99*9)=8, the second largest, and p 0.5 gives index 4. An
// empty input reports 0.0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 5;
    // Only pairs are read, so a trailing "--seconds" without a value is ignored. A non-numeric
    // value makes atoi return 0, which is clamped to 1 second.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
    }
    // Must happen before QApplication is constructed, which is when the platform plugin is chosen.
    // A value already set by the caller is left alone.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);

    // One 1080p picture of bars, encoded once.
    const std::uint32_t width = 1920, height = 1080;
    // Four bytes per pixel: 1920*1080*4 = 8,294,400 bytes.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
            // Horizontal and vertical ramps, plus bands every 240 px in the third byte: x=1919
            // gives 1919*255/1920=254 in byte 0 and (1919/240)*32=224 in byte 2.
            p[0] = static_cast<std::uint8_t>(x * 255 / width);
            p[1] = static_cast<std::uint8_t>(y * 255 / height);
            p[2] = static_cast<std::uint8_t>((x / 240) * 32);
            p[3] = 255;
        }
    }
    // Encoded once and resent as the same bytes each frame, so encoding cost never enters the
    // measured paint or latency.
    const std::vector<std::uint8_t> jpeg = client::encode_bgra_jpeg(
        width, height, width * 4, static_cast<std::uint32_t>(pixels.size()), pixels.data(), 80);

    // Port 0 lets the system choose a free port; the session reaches it through listener.port().
    net::TcpListener listener = net::TcpListener::listen({"127.0.0.1", 0});
    std::mutex send_mutex;
    std::map<std::int32_t, std::int64_t> sent_at_us;
    std::atomic<bool> sending{true};
    std::thread relay([&] {
        std::shared_ptr<net::TcpSocket> main;
        std::vector<std::shared_ptr<net::TcpSocket>> others;
        while (!main) {
            // If no connection arrives before the timeout, the relay thread returns without
            // sending anything, and the session sees no frames.
            std::optional<net::TcpSocket> accepted = listener.accept(5000);
            if (!accepted) return;
            auto socket = std::make_shared<net::TcpSocket>(std::move(*accepted));
            // The first frame of every connection is read as its registration. Only the "viewer"
            // role becomes the video channel; other sockets are kept in others so they stay open.
            const protocol::Frame registration = net::receive_frame(*socket, 1 << 20);
            const std::string role(
                protocol::find_field(protocol::as_text(registration.payload), "role="));
            if (role == "viewer") {
                main = socket;
            } else {
                others.push_back(socket);  // the cursor channel idles
            }
        }
        // Reads and discards everything the viewer sends so its writes never stall. The loop only
        // ends when receive_frame throws, which closing main below causes.
        std::thread drain([main] {
            try {
                while (true) (void)net::receive_frame(*main, 64 << 20);
            } catch (...) {
            }
        });
        // 1000000/60 truncates to 16,666 µs. Advancing next from the previous target, not from
        // now, keeps send time from adding drift; a late frame makes sleep_until return at once so
        // the schedule catches up.
        const auto period = std::chrono::microseconds(1000000 / 60);
        auto next = Clock::now();
        std::int32_t sequence = 0;
        try {
            while (sending.load()) {
                protocol::VideoFrame frame;
                frame.has_metadata = true;
                frame.sequence = static_cast<std::uint64_t>(++sequence);
                frame.width = width;
                frame.height = height;
                frame.codec = protocol::VideoCodec::jpeg;
                frame.keyframe = true;
                frame.cursor.visible = true;  // an invisible cursor travels as zeros
                frame.cursor.x = sequence;
                frame.picture = jpeg;
                {
                    // Stamped before sending and under the mutex the paint observer also takes, so
                    // a frame painted very quickly still finds its stamp.
                    std::lock_guard lock(send_mutex);
                    sent_at_us[sequence] = now_us();
                }
                // A send that fails throws out of the loop and ends relaying early.
                net::send_frame(*main, protocol::MessageType::video_frame,
                                protocol::encode_video_frame(frame), 2000);
                next += period;
                std::this_thread::sleep_until(next);
            }
        } catch (...) {
        }
        // Closing the socket makes the drain thread's receive fail, so the join below can return.
        main->close();
        drain.join();
    });

    constexpr std::size_t warmup_paints = 10;
    std::vector<double> paint_ms;
    std::vector<double> latency_ms;
    std::shared_ptr<TimedWindow> timed;
    client::ViewerWindowOptions options;
    options.client_width = 1280;
    options.client_height = 720;
    // Records which submission numbers already gave a latency sample. Repaints of the same frame
    // still add to paint time but not to latency.
    std::map<std::uint64_t, bool> counted;
    std::size_t paints = 0;
    // Every paint after the warm-up adds a paint time; only the first paint of each submission
    // adds a receive-to-present latency, measured from its send stamp to now.
    options.paint_observer = [&](std::int64_t paint_us, std::uint64_t number) {
        // The first paints load the fonts and fill caches; they are not the steady state.
        if (++paints <= warmup_paints) return;
        paint_ms.push_back(static_cast<double>(paint_us) / 1000.0);
        // timed is assigned only after the window exists, so paints before that are skipped for
        // latency.
        if (!timed || !counted.emplace(number, true).second) return;
        const std::int32_t sequence = timed->sequence_of(number);
        std::lock_guard lock(send_mutex);
        const auto sent = sent_at_us.find(sequence);
        if (sent != sent_at_us.end()) {
            latency_ms.push_back(static_cast<double>(now_us() - sent->second) / 1000.0);
        }
    };
    // The observer captures locals by reference, and all of them outlive the session run below.
    std::shared_ptr<client::ViewerWindow> window = client::ViewerWindow::create(std::move(options));
    if (!window) {
        std::fprintf(stderr, "viewer window could not be created\n");
        return 1;
    }
    timed = std::make_shared<TimedWindow>(window);
    // Stopping the message loop after the requested seconds is what makes run_viewer_session
    // return.
    QTimer::singleShot(seconds * 1000, [&] { timed->stop_message_loop(); });

    client::ClientOptions client_options;
    client_options.mode = client::ClientMode::viewer;
    client_options.device_id = "bench-viewer";
    client_options.target = "bench-host";
    client_options.server = {"127.0.0.1", listener.port()};
    client::ViewerSessionResources resources;
    resources.window = timed;
    resources.files = std::make_shared<client::FileTransferSendQueue>();
    // The session's log goes to string streams so the printed figures stay uncluttered. It is
    // shown only when VIEWER_BENCH_LOG is set.
    std::ostringstream quiet_out, quiet_err;
    resources.log = std::make_shared<client::StreamLog>(quiet_out, quiet_err);
    (void)client::run_viewer_session(client_options, client_options.server, resources);
    if (std::getenv("VIEWER_BENCH_LOG") != nullptr) {
        std::fprintf(stderr, "%s%s\nstatus: %s\n", quiet_out.str().c_str(), quiet_err.str().c_str(),
                     window->status_text().c_str());
    }
    // The relay loop checks the flag once per frame, so it stops within about one period unless a
    // send has already failed.
    sending.store(false);
    relay.join();

    // sent_at_us is read without the lock because the relay thread has been joined.
    std::printf(
        "viewer 1920x1080 JPEG at 60 fps into 1280x720 for %d s: %zu paints, %zu frames "
        "shown of %zu sent (first %zu paints left out)\n",
        seconds, paint_ms.size(), latency_ms.size(), sent_at_us.size(), warmup_paints);
    std::printf("paint time ms: p50 %.2f  p99 %.2f\n", percentile(paint_ms, 0.5),
                percentile(paint_ms, 0.99));
    std::printf("receive-to-present ms: p50 %.2f  p99 %.2f\n", percentile(latency_ms, 0.5),
                percentile(latency_ms, 0.99));
    return 0;
}
