#pragma once
// The one video decoder object of the system: H.264 or HEVC access units in, BGRA pictures out.
// The backend is chosen by a factory (libavcodec for H.264, hardware only for HEVC) and every
// backend operation runs on the decoder's own worker thread.
//
// Threading: Create, Decode, Initialize and destruction may be called from any thread and block
// until their task has run on the worker ("h264-decoder"); tasks run one at a time in arrival
// order, so several threads may share one decoder. The destructor joins the worker.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "media/decoder_backend.h"
#include "media/decoder_picture_convert.h"
#include "protocol/video_codec.h"

namespace brenmarlow::client {

// Runs tasks on one thread of its own, in order.
// Threading: Invoke and Stop from any thread except the worker itself. task_mutex_ guards
// tasks_ and stopping_; stop_mutex_ guards stop_started_ and stop_finished_.
class H264DecoderWorker {
  public:
    H264DecoderWorker();  // starts the thread; std::system_error when it cannot
    H264DecoderWorker(const H264DecoderWorker&) = delete;
    H264DecoderWorker& operator=(const H264DecoderWorker&) = delete;
    ~H264DecoderWorker();

    // Runs the task on the worker and returns its value or rethrows what it threw;
    // std::runtime_error "H.264 decoder worker is stopping" once Stop has begun.
    template <typename Task>
    auto Invoke(Task&& task) -> decltype(task()) {
        using Result = decltype(task());
        auto packaged = std::make_shared<std::packaged_task<Result()>>(std::forward<Task>(task));
        std::future<Result> future = packaged->get_future();
        Enqueue([packaged] { (*packaged)(); });
        return future.get();
    }

    // Queues the final task (when not empty), lets every queued task run, joins the thread.
    // Concurrent callers wait for the first one to finish.
    void Stop(std::function<void()> final_task);

    bool joinable() const { return thread_.joinable(); }

  private:
    void Enqueue(std::function<void()> task);
    void Run();

    std::mutex task_mutex_;
    std::condition_variable task_ready_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::mutex stop_mutex_;
    std::condition_variable stop_done_;
    bool stop_started_ = false;
    bool stop_finished_ = false;
    std::thread thread_;
};

// codec hevc: HevcHardwareDecoderBackend; anything else: MediaFoundationH264DecoderBackend.
std::unique_ptr<H264DecoderBackend> CreateDefaultDecoderBackend(protocol::VideoCodec codec,
                                                                std::uint32_t width,
                                                                std::uint32_t height);

class MediaFoundationH264Decoder {
  public:
    // The decoder state; the screen wall drives it directly.
    class Impl {
      public:
        // An empty factory means CreateDefaultDecoderBackend for the codec. Starts the worker.
        Impl(protocol::VideoCodec codec, H264DecoderBackendFactory factory);
        Impl(const Impl&) = delete;
        Impl& operator=(const Impl&) = delete;
        ~Impl();

        bool Initialize(std::uint32_t width, std::uint32_t height, std::string* error);
        H264DecodeResult Decode(std::span<const std::uint8_t> access_unit, bool keyframe,
                                std::uint64_t timestamp, bool render, std::string* error);
        // Queues the deletion of the backend on the worker.
        void Shutdown();
        std::string_view BackendName() const;
        // Output box for later pictures; any thread, takes effect from the next Decode.
        void SetOutputBox(std::uint32_t box_width, std::uint32_t box_height);
        void SetThumbnailDecoding(bool allowed);

      private:
        void record_kind(const H264DecoderBackend& backend);
        bool fit_output(H264DecodeResult& result, std::uint64_t box);
        void apply_output_choices();

        H264DecoderBackendFactory factory_;
        H264DecoderWorker worker_;
        std::unique_ptr<H264DecoderBackend> backend_;  // touched on the worker only
        std::atomic<std::int32_t> kind_{2};            // 1 hardware, 2 software
        std::atomic<std::uint64_t> output_box_{0};     // width << 32 | height; 0 full size
        std::atomic<bool> thumbnail_decoding_{false};
        // Worker only: the box and the filter choice the backend was last given, and the size
        // it decodes.
        std::uint64_t applied_box_ = 0;
        bool applied_skip_loop_filter_ = false;
        std::uint32_t width_ = 0;
        std::uint32_t height_ = 0;
        BgraScaler scaler_;
    };

    // A ready decoder, or null with the reason in *error.
    static std::unique_ptr<MediaFoundationH264Decoder> Create(protocol::VideoCodec codec,
                                                              std::uint32_t width,
                                                              std::uint32_t height,
                                                              std::string* error);
    // The same with a chosen backend factory (tests, benchmarks).
    static std::unique_ptr<MediaFoundationH264Decoder> Create(protocol::VideoCodec codec,
                                                              std::uint32_t width,
                                                              std::uint32_t height,
                                                              H264DecoderBackendFactory factory,
                                                              std::string* error);

    explicit MediaFoundationH264Decoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
    MediaFoundationH264Decoder(const MediaFoundationH264Decoder&) = delete;
    MediaFoundationH264Decoder& operator=(const MediaFoundationH264Decoder&) = delete;
    ~MediaFoundationH264Decoder() = default;

    H264DecodeResult Decode(std::span<const std::uint8_t> access_unit, bool keyframe,
                            std::uint64_t timestamp, bool render, std::string* error);
    std::string_view BackendName() const;
    // Later pictures come out scaled to fit box_width x box_height, never enlarged, in the step
    // that makes their BGRA where the backend can (else right after it); 0 x 0 means full size.
    // `width` and `height` of a result stay the decoded size; `output_width`/`output_height`
    // give the size of its pixels. Any thread.
    void SetOutputBox(std::uint32_t box_width, std::uint32_t box_height);
    // For pictures shown as thumbnails (the screen wall's tiles); off by default, so a viewer
    // window keeps the full decode. When on and the output box hides deblocking
    // (box_hides_deblocking), later pictures that no other picture refers to are decoded without
    // the deblocking filter. Reference pictures keep it: their error would carry into every
    // picture up to the next key frame (below 35 dB luma PSNR at a wall tile's size within one
    // second, measured on a deblocked 1500 kbps desktop stream). Any thread, takes effect from
    // the next Decode.
    void SetThumbnailDecoding(bool allowed);

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace brenmarlow::client
