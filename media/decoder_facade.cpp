/*
 * Runs every decoder operation on one worker thread per decoder and hands the results back to the
 * calling thread. Invoke wraps a task in a packaged_task, queues it and blocks on its future, so
 * callers see a synchronous call and their arguments may live on their own stack. Impl keeps the
 * backend and the last applied box and filter choice on the worker, while atomics carry requests
 * and the backend kind between threads. Each Decode first passes pending box or filter changes to
 * the backend, then decodes. Afterwards it shrinks any picture still larger than the box. Shutdown
 * queues the backend's deletion as the worker's last task before the thread is joined.
 */
#include "media/decoder_facade.h"

#include <pthread.h>

#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "media/decoder_libav_backend.h"
#include "media/jpeg_decode.h"
#include "media/nvidia_hevc_decoder.h"

namespace brenmarlow::client {

// thread_ is the last member declared, so the mutexes, queue and flags are already constructed
// when Run starts on the new thread.
H264DecoderWorker::H264DecoderWorker() : thread_([this] { Run(); }) {}

H264DecoderWorker::~H264DecoderWorker() { Stop({}); }

void H264DecoderWorker::Enqueue(std::function<void()> task) {
    {
        std::lock_guard lock(task_mutex_);
        if (stopping_) {
            throw std::runtime_error("H.264 decoder worker is stopping");
        }
        tasks_.push_back(std::move(task));
    }
    task_ready_.notify_one();
}

void H264DecoderWorker::Run() {
    pthread_setname_np(pthread_self(), "h264-decoder");
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(task_mutex_);
            // Run returns only once the queue is empty, so tasks queued before Stop, including its
            // final task, still run after stopping_ is set.
            task_ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            task();
        } catch (...) {
            // Invoke's tasks keep their exceptions in their futures; only a final task of Stop
            // can get here, and nobody waits for its result.
        }
    }
}

// stop_mutex_ lets exactly one caller do the work; a second caller blocks on stop_done_ until the
// first has joined the thread, and any later call returns at once.
void H264DecoderWorker::Stop(std::function<void()> final_task) {
    {
        std::unique_lock lock(stop_mutex_);
        if (stop_finished_) {
            return;
        }
        if (stop_started_) {
            stop_done_.wait(lock, [this] { return stop_finished_; });
            return;
        }
        stop_started_ = true;
    }
    {
        std::lock_guard lock(task_mutex_);
        if (final_task) {
            // The final task and stopping_ are set under the same lock, so no Invoke can queue
            // behind the final task, and it runs after every task queued earlier.
            tasks_.push_back(std::move(final_task));
        }
        stopping_ = true;
    }
    task_ready_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    {
        std::lock_guard lock(stop_mutex_);
        stop_finished_ = true;
    }
    stop_done_.notify_all();
}

std::unique_ptr<H264DecoderBackend> CreateDefaultDecoderBackend(protocol::VideoCodec codec,
                                                                std::uint32_t width,
                                                                std::uint32_t height) {
    if (codec == protocol::VideoCodec::hevc) {
        return std::make_unique<HevcHardwareDecoderBackend>(width, height);
    }
    // Every codec other than HEVC, H.264 included, takes the libavcodec path, which receives the
    // codec.
    return std::make_unique<MediaFoundationH264DecoderBackend>(codec, width, height);
}

MediaFoundationH264Decoder::Impl::Impl(protocol::VideoCodec codec,
                                       H264DecoderBackendFactory factory)
    : factory_(std::move(factory)) {
    if (!factory_) {
        // The lambda copies codec, so the default factory does not depend on the constructor's
        // arguments.
        factory_ = [codec](std::uint32_t width, std::uint32_t height) {
            return CreateDefaultDecoderBackend(codec, width, height);
        };
    }
}

MediaFoundationH264Decoder::Impl::~Impl() {
    // Shutdown queues backend_'s deletion as the worker's final task and joins the worker, so the
    // backend is destroyed on the thread that used it.
    Shutdown();
    // The worker ended before the deletion task could run: delete here instead.
    backend_.reset();
    // Stop has already finished at this point and returns at once.
    worker_.Stop({});
    if (worker_.joinable()) {
        // If the thread were still joinable, the worker would be destroyed beneath a running
        // thread, so the process is ended instead.
        std::terminate();
    }
}

void MediaFoundationH264Decoder::Impl::Shutdown() {
    worker_.Stop([this] { backend_.reset(); });
}

void MediaFoundationH264Decoder::Impl::record_kind(const H264DecoderBackend& backend) {
    kind_.store(backend.BackendName() == "hardware" ? 1 : 2, std::memory_order_relaxed);
}

std::string_view MediaFoundationH264Decoder::Impl::BackendName() const {
    return kind_.load(std::memory_order_relaxed) == 1 ? "hardware" : "software";
}

bool MediaFoundationH264Decoder::Impl::Initialize(std::uint32_t width, std::uint32_t height,
                                                  std::string* error) {
    // The announced size comes from the host: a decoder for a picture no window may show would
    // only spend memory on it. A zero size is the backend's refusal.
    if (width != 0 && height != 0 && !frame_size_within_limits(width, height)) {
        set_error(error, "video size " + std::to_string(width) + "x" + std::to_string(height) +
                             " is outside the frame size limits");
        return false;
    }
    std::pair<bool, std::string> outcome;
    constexpr std::string_view failed = "H.264 decoder worker initialization failed: ";
    try {
        // Invoke throws std::runtime_error once Stop has begun; that case is caught below and
        // reported with the same prefix.
        outcome = worker_.Invoke([&]() -> std::pair<bool, std::string> {
            // Failures come back as text: an exception object shared between this worker and
            // the caller would be released by both.
            try {
                std::unique_ptr<H264DecoderBackend> backend = factory_(width, height);
                if (!backend) {
                    return {false, "H.264 decoder backend factory returned no backend"};
                }
                std::string backend_error;
                if (!backend->Initialize(&backend_error)) {
                    return {false, backend_error};
                }
                record_kind(*backend);
                backend_ = std::move(backend);
                // Resetting the applied choices makes the first Decode hand the stored box and
                // filter choice to the new backend again, where they differ from the defaults.
                applied_box_ = 0;
                applied_skip_loop_filter_ = false;
                width_ = width;
                height_ = height;
                return {true, std::string()};
            } catch (const std::exception& exception) {
                return {false, std::string(failed) + exception.what()};
            } catch (...) {
                return {false, std::string(failed) + "unknown exception"};
            }
        });
    } catch (const std::exception& exception) {
        outcome = {false, std::string(failed) + exception.what()};
    }
    set_error(error, std::move(outcome.second));
    return outcome.first;
}

H264DecodeResult MediaFoundationH264Decoder::Impl::Decode(std::span<const std::uint8_t> access_unit,
                                                          bool keyframe, std::uint64_t timestamp,
                                                          bool render, std::string* error) {
    // A view: the text is built only on failure, not on every frame.
    constexpr std::string_view failed = "H.264 decoder worker failed: ";
    try {
        // The access unit is read in place: Invoke waits until the task has run (or is dropped
        // unrun), so the caller's bytes outlive every use. A copy cost an allocation and a
        // free of up to a key frame's size per picture.
        auto outcome = worker_.Invoke([&]() {
            std::pair<H264DecodeResult, std::string> result;
            if (!backend_) {
                // This is the state after a failed Initialize or after Shutdown deleted the
                // backend.
                result.first = make_decode_status(H264DecodeStatus::not_initialized);
                result.second = "H.264 decoder is not initialized";
                return result;
            }
            // A backend may throw anything; the caller gets a failed decode with its text, as a
            // value, so that no exception object is shared between the two threads.
            try {
                apply_output_choices();
                // The box is taken after apply_output_choices, so fit_output checks against the
                // same box the backend was just given.
                const std::uint64_t box = applied_box_;
                result.first =
                    backend_->Decode(access_unit, keyframe, timestamp, render, &result.second);
                // The backend's name is read after every decode, so BackendName follows a backend
                // whose name changes while it decodes.
                record_kind(*backend_);
                if (!fit_output(result.first, box)) {
                    // This text replaces any text the backend put in result.second, because
                    // fit_output has already turned the result into a failed status.
                    result.second = "H.264 decoder could not scale its output";
                }
            } catch (const std::exception& exception) {
                result = {make_decode_status(H264DecodeStatus::failed),
                          std::string(failed) + exception.what()};
            } catch (...) {
                result = {make_decode_status(H264DecodeStatus::failed),
                          std::string(failed) + "unknown exception"};
            }
            return result;
        });
        set_error(error, std::move(outcome.second));
        return std::move(outcome.first);
    } catch (const std::exception& exception) {
        set_error(error, std::string(failed) + exception.what());
        // Invoke itself threw, for instance because Stop has begun, so no task ran.
        return make_decode_status(H264DecodeStatus::failed);
    }
}

void MediaFoundationH264Decoder::Impl::SetOutputBox(std::uint32_t box_width,
                                                    std::uint32_t box_height) {
    // Width goes in the high 32 bits and height in the low 32 bits. For example, 640 x 360 packs
    // to (640 << 32) | 360, while any zero side, such as 0 x 360, packs to 0 (full size).
    const std::uint64_t box = box_width == 0 || box_height == 0
                                  ? 0
                                  : (static_cast<std::uint64_t>(box_width) << 32) | box_height;
    output_box_.store(box, std::memory_order_relaxed);
}

// On the worker: hands the backend the box and the filter choice when either changed.
void MediaFoundationH264Decoder::Impl::apply_output_choices() {
    const std::uint64_t box = output_box_.load(std::memory_order_relaxed);
    if (box != applied_box_) {
        backend_->SetOutputBox(static_cast<std::uint32_t>(box >> 32),
                               static_cast<std::uint32_t>(box));
        applied_box_ = box;
    }
    // The filter is skipped only while thumbnail decoding is allowed and box_hides_deblocking
    // accepts the decoded size against this box; turning either off restores the filter on the
    // next Decode.
    const bool skip = thumbnail_decoding_.load(std::memory_order_relaxed) &&
                      box_hides_deblocking(width_, height_, static_cast<std::uint32_t>(box >> 32),
                                           static_cast<std::uint32_t>(box));
    if (skip != applied_skip_loop_filter_) {
        backend_->SetSkipLoopFilter(skip);
        applied_skip_loop_filter_ = skip;
    }
}

void MediaFoundationH264Decoder::Impl::SetThumbnailDecoding(bool allowed) {
    thumbnail_decoding_.store(allowed, std::memory_order_relaxed);
}

// Backends that cannot scale while converting, and a backend that switched to full size for a
// picture, still hand out nothing larger than the box.
bool MediaFoundationH264Decoder::Impl::fit_output(H264DecodeResult& result, std::uint64_t box) {
    // Failed or unrendered results and full-size requests pass through unchanged and count as
    // success.
    if (result.status != H264DecodeStatus::decoded || result.pixels.empty() || box == 0) {
        return true;
    }
    const PictureSize fitted =
        fit_picture_to_box(result.output_width, result.output_height,
                           static_cast<std::uint32_t>(box >> 32), static_cast<std::uint32_t>(box));
    // A picture that already fits, such as a backend that scaled while converting, is not copied
    // again.
    if (fitted.width == result.output_width && fitted.height == result.output_height) {
        return true;
    }
    PixelBuffer scaled;
    if (!scaler_.scale(result.pixels.data(), result.output_width, result.output_height,
                       fitted.width, fitted.height, scaled)) {
        // On a scaler failure the picture is dropped and the result becomes a failed status, so
        // the caller never gets pixels larger than the box.
        result = make_decode_status(H264DecodeStatus::failed);
        return false;
    }
    result.pixels = std::move(scaled);
    result.output_width = fitted.width;
    result.output_height = fitted.height;
    // The scaled buffer is tightly packed BGRA, four bytes per pixel, so a 640-pixel row has a
    // 2560-byte stride.
    result.stride = fitted.width * 4;
    return true;
}

std::unique_ptr<MediaFoundationH264Decoder> MediaFoundationH264Decoder::Create(
    protocol::VideoCodec codec, std::uint32_t width, std::uint32_t height, std::string* error) {
    return Create(codec, width, height, {}, error);
}

std::unique_ptr<MediaFoundationH264Decoder> MediaFoundationH264Decoder::Create(
    protocol::VideoCodec codec, std::uint32_t width, std::uint32_t height,
    H264DecoderBackendFactory factory, std::string* error) {
    auto impl = std::make_unique<Impl>(codec, std::move(factory));
    // On failure impl is destroyed here, which stops and joins its worker before nullptr is
    // returned.
    if (!impl->Initialize(width, height, error)) {
        return nullptr;
    }
    return std::make_unique<MediaFoundationH264Decoder>(std::move(impl));
}

H264DecodeResult MediaFoundationH264Decoder::Decode(std::span<const std::uint8_t> access_unit,
                                                    bool keyframe, std::uint64_t timestamp,
                                                    bool render, std::string* error) {
    // impl_ is null only when the object was built directly from a null Impl; Create never returns
    // such an object.
    if (!impl_) {
        set_error(error, "H.264 decoder is not initialized");
        return make_decode_status(H264DecodeStatus::not_initialized);
    }
    return impl_->Decode(access_unit, keyframe, timestamp, render, error);
}

void MediaFoundationH264Decoder::SetOutputBox(std::uint32_t box_width, std::uint32_t box_height) {
    if (impl_) {
        impl_->SetOutputBox(box_width, box_height);
    }
}

void MediaFoundationH264Decoder::SetThumbnailDecoding(bool allowed) {
    if (impl_) {
        impl_->SetThumbnailDecoding(allowed);
    }
}

std::string_view MediaFoundationH264Decoder::BackendName() const {
    // Without an Impl this reports "software", the same name Impl reports before any backend has
    // been recorded.
    return impl_ ? impl_->BackendName() : std::string_view("software");
}

}  // namespace brenmarlow::client
