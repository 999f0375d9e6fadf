/*
 * Turns BGRA captures into encoded pictures through one backend chosen when the encoder is
 * created. For HEVC the NVIDIA backend is tried first when the order offers it; otherwise Media
 * Foundation candidates are tried, hardware first and, for H.264 only, software after. Each
 * EncodeBgraFrame passes the backend a sample maker that converts the frame into the NV12 planes
 * the backend provides. When the backend keeps its last input picture and hands out the same
 * planes again, only the row pairs that changed are converted, shared out over picture workers
 * when they are many. The outer class forwards to Impl and reports "not initialized" when it has
 * none.
 */
#include "client/encode/video_encoder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "media/decoder_av_support.h"
#include "media/picture_workers.h"

namespace brenmarlow::client {

using protocol::VideoCodec;

class MediaFoundationH264Encoder::Impl {
  public:
    Impl(VideoCodec codec, const H264EncoderOptions& options) : codec_(codec), options_(options) {}

    bool Initialize(const EncoderBackendOrder& order, std::string* error);
    H264EncodeResult EncodeBgraFrame(const BgraFrame& frame, std::uint64_t timestamp_ms,
                                     bool keyframe, std::string* error);
    H264EncodeResult PollOutput(std::string* error);
    std::string_view BackendName() const {
        // An adopted NVIDIA backend counts as hardware by the flag alone. Any other backend
        // answers for itself, and with no backend the name is "software".
        return backend_ != nullptr && (nvidia_ || backend_->hardware()) ? "hardware" : "software";
    }
    std::string_view ConversionPathName() const {
        // The name can change between frames: ConvertAll drops the converter after its first
        // failure, and the name then reports the scalar path.
        return converter_ != nullptr ? "video-processor" : "scalar";
    }
    std::int64_t LastConversionUs() const { return last_conversion_us_; }

  private:
    int ConvertAll(const BgraFrame& frame, const Nv12Planes& planes);
    int ConvertIntoPlanes(const BgraFrame& frame, const Nv12Planes& planes);
    // Converts the row ranges, shared out over the picture workers when they are many rows.
    bool ConvertRuns(const BgraFrame& frame, const Nv12Planes& planes,
                     const std::vector<std::pair<std::uint32_t, std::uint32_t>>& runs,
                     std::uint32_t rows);
    // Adopts the first candidate of the given kind that opens. Each failure overwrites last_error,
    // so only the reason from the last failed candidate survives.
    bool TryAttempt(H264EncoderBackendAttempt attempt,
                    const std::vector<const EncoderBackendCandidate*>& candidates,
                    std::string& last_error);

    // Begun only on the Media Foundation path; an adopted NVIDIA backend returns before it is
    // started.
    MediaFoundationStartup startup_;
    VideoCodec codec_;
    H264EncoderOptions options_;
    std::unique_ptr<Nv12FrameConverter> converter_;
    std::unique_ptr<VideoEncoderBackend> backend_;
    // Set only when the NVIDIA HEVC backend was adopted. It picks the shape-mismatch error text
    // and the backend name.
    bool nvidia_ = false;
    std::int64_t last_conversion_us_ = 0;
    // The frame last converted into previous_planes_, while it shares its pixels.
    std::optional<BgraFrame> previous_source_;
    // Where previous_source_ was converted to. Incremental conversion is allowed only if the
    // backend hands out these same pointers and pitches again.
    Nv12Planes previous_planes_;
    std::unique_ptr<PictureWorkers> workers_;  // made for the first picture worth sharing out
};

bool MediaFoundationH264Encoder::Impl::Initialize(const EncoderBackendOrder& order,
                                                  std::string* error) {
    const std::string display = encoder_display_name(codec_);
    // Options are checked before any library, converter or backend is touched.
    if (!EncoderOptionsAreValid(codec_, options_)) {
        set_encode_error(error, "invalid " + display + " encoder options");
        return false;
    }
    // Every backend takes NV12 that the facade converts, NVENC included.
    if (order.video_processor) converter_ = order.video_processor(options_, nullptr);

    std::string nvidia_error;
    // Any NVIDIA failure text is kept, so that a later Media Foundation failure can report both
    // reasons.
    if (codec_ == VideoCodec::hevc && order.nvidia_hevc) {
        backend_ = order.nvidia_hevc(options_, &nvidia_error);
        if (backend_ != nullptr) {
            nvidia_ = true;
            return true;
        }
    }
    // Appends the NVIDIA reason when there is one, e.g. "HEVC encoder MFT unavailable; NVIDIA
    // fallback: <reason>".
    const auto fail = [&](std::string text) {
        if (!nvidia_error.empty()) text += "; NVIDIA fallback: " + nvidia_error;
        set_encode_error(error, std::move(text));
        return false;
    };
    std::string startup_error;
    if (!startup_.begin(&startup_error)) return fail(startup_error);

    std::vector<const EncoderBackendCandidate*> found;
    // Keeps the order's sequence. A candidate needs a matching codec and an open function, and it
    // must pass its availability probe when it has one.
    for (const auto& candidate : order.candidates) {
        if (candidate.codec != codec_ || !candidate.open) continue;
        if (candidate.available && !candidate.available()) continue;
        found.push_back(&candidate);
    }
    if (found.empty()) return fail(display + " encoder MFT unavailable");

    std::string last_error;
    // HEVC gets no software attempt, so an HEVC encoder with no working hardware MFT fails here.
    bool adopted = TryAttempt(H264EncoderBackendAttempt::hardware, found, last_error);
    if (!adopted && codec_ == VideoCodec::h264) {
        adopted = TryAttempt(H264EncoderBackendAttempt::software, found, last_error);
    }
    if (!adopted) {
        // last_error stays empty when no found candidate has the attempted kind, or when every
        // failure gave no text.
        return fail(last_error.empty() ? display + " encoder MFT configuration failed"
                                       : last_error);
    }
    return true;
}

// Returns 0 or AVERROR(EINVAL). After one video-processor failure, every later frame takes the
// scalar path.
int MediaFoundationH264Encoder::Impl::ConvertAll(const BgraFrame& frame, const Nv12Planes& planes) {
    if (converter_ != nullptr) {
        if (converter_->Convert(frame, planes, nullptr) == 0) return 0;
        // A failing video processor never fails a frame: the scalar path takes over for good.
        converter_.reset();
    }
    return ConvertBgraToNv12(frame, options_.width, options_.height, planes) ? 0 : AVERROR(EINVAL);
}

namespace {

// Compares where the planes are, not what they hold.
bool same_planes(const Nv12Planes& a, const Nv12Planes& b) {
    return a.luma == b.luma && a.luma_pitch == b.luma_pitch && a.chroma == b.chroma &&
           a.chroma_pitch == b.chroma_pitch;
}

// NV12 chroma spans two luma rows, so change is judged per pair; the loop stops at the first
// differing row.
bool pair_changed(const BgraFrame& now, const BgraFrame& before, std::uint32_t row,
                  std::size_t row_bytes) {
    for (std::uint32_t r = row; r < row + 2; ++r) {
        if (std::memcmp(now.pixels.data() + std::size_t{r} * now.stride,
                        before.pixels.data() + std::size_t{r} * before.stride, row_bytes) != 0) {
            return true;
        }
    }
    return false;
}

// True when the capture tracked the frame's changes since the very frame before it.
bool follows_directly(const BgraFrame& frame, const BgraFrame& previous) {
    // A grab number of 0 means the capture did not track the frame. Changes are trusted only from
    // the same capture with consecutive grab numbers.
    return frame.grab != 0 && previous.grab != 0 && frame.capture == previous.capture &&
           frame.grab == previous.grab + 1;
}

// Marks the 16x16 blocks whose pixels differ, looking only at the changed row runs.
void mark_changed_blocks(const BgraFrame& now, const BgraFrame& before, std::uint32_t width,
                         std::uint32_t height,
                         const std::vector<std::pair<std::uint32_t, std::uint32_t>>& runs,
                         MacroblockChanges& changes) {
    constexpr std::uint32_t block = 16;
    // Rounded up so that partial blocks at the edge count: 1920x1080 gives 120 columns by 68 rows.
    changes.columns = (width + block - 1) / block;
    changes.rows = (height + block - 1) / block;
    changes.changed.assign(std::size_t{changes.columns} * changes.rows, 0);
    // Only rows inside the runs are compared; blocks touched by no run stay unmarked.
    for (const auto& [first, end] : runs) {
        for (std::uint32_t row = first; row < end; ++row) {
            const std::uint8_t* a = now.pixels.data() + std::size_t{row} * now.stride;
            const std::uint8_t* b = before.pixels.data() + std::size_t{row} * before.stride;
            std::uint8_t* marks =
                changes.changed.data() + std::size_t{row / block} * changes.columns;
            for (std::uint32_t column = 0; column < changes.columns; ++column) {
                // A block already marked by an earlier row of the same block row is not compared
                // again.
                if (marks[column] != 0) continue;
                const std::uint32_t x = column * block;
                // The last column may be narrower: at width 1000 it starts at x 992 and compares 8
                // pixels, which is 32 bytes.
                const std::size_t bytes = std::size_t{std::min(block, width - x)} * 4;
                if (std::memcmp(a + std::size_t{x} * 4, b + std::size_t{x} * 4, bytes) != 0) {
                    marks[column] = 1;
                }
            }
        }
    }
    // Set only once every mark is written; ConvertIntoPlanes cleared the flag before converting.
    changes.known = true;
}

}  // namespace

// A still desktop with a blinking caret or a few typed characters changes a handful of rows:
// comparing rows costs a fraction of converting them, so only changed row pairs are converted
// when the backend still holds the last picture (with the vectorised row conversion, which is
// faster than libswscale's whole-picture one). Only frames that share their pixels are kept as
// the reference (keeping costs a pointer, not a copy).
int MediaFoundationH264Encoder::Impl::ConvertIntoPlanes(const BgraFrame& frame,
                                                        const Nv12Planes& planes) {
    // All of these must hold: a reference frame exists, the backend still holds the picture
    // converted from it, the planes are the same, the frame fits, and the row stride has not
    // changed.
    const bool incremental = previous_source_.has_value() && backend_->keeps_input_picture() &&
                             same_planes(planes, previous_planes_) &&
                             BgraFrameFitsEncoder(frame, options_.width, options_.height) &&
                             previous_source_->stride == frame.stride;
    // The reference is taken out whatever happens. A failed conversion or an unshared frame leaves
    // none, so the next frame is converted whole.
    std::optional<BgraFrame> previous = std::move(previous_source_);
    previous_source_.reset();
    MacroblockChanges* changes = backend_->changed_blocks();
    // Cleared first, so a frame that skips the marking never leaves the backend stale marks.
    if (changes != nullptr) changes->known = false;
    int status = 0;
    if (!incremental) {
        status = ConvertAll(frame, planes);
    } else {
        const std::size_t row_bytes = std::size_t{options_.width} * 4;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // [first, end) row ranges
        std::uint32_t changed_rows = 0;
        // Adjacent pairs merge into one run: pairs at rows 4 and 6 become [4, 8).
        const auto add_pair = [&](std::uint32_t row) {
            changed_rows += 2;
            if (!runs.empty() && runs.back().second == row) {
                runs.back().second = row + 2;
            } else {
                runs.emplace_back(row, row + 2);
            }
        };
        // Here the capture's change rectangles decide which pairs to convert. Block marking below
        // still compares those runs with the reference.
        if (follows_directly(frame, *previous)) {
            // The capture says what changed since the previous frame: no need to compare.
            std::vector<bool> touched(options_.height / 2, false);
            for (const CaptureBounds& change : frame.changes) {
                // A rectangle is clamped to the picture: a negative top counts from row 0, and the
                // bottom stops at the height.
                const auto top = static_cast<std::uint32_t>(std::max(change.y, 0));
                const auto bottom = static_cast<std::uint32_t>(std::clamp<std::int64_t>(
                    std::int64_t{change.y} + change.height, 0, options_.height));
                // The top is rounded down to an even row so the whole pair is converted: y 5 with
                // height 2 gives top 4 and bottom 7, which touches pairs 4 and 6.
                for (std::uint32_t row = top / 2 * 2; row < bottom; row += 2) {
                    touched[row / 2] = true;
                }
            }
            for (std::uint32_t row = 0; row < options_.height; row += 2) {
                if (touched[row / 2]) add_pair(row);
            }
        } else {
            for (std::uint32_t row = 0; row < options_.height; row += 2) {
                if (pair_changed(frame, *previous, row, row_bytes)) add_pair(row);
            }
        }
        // The row conversion beats the video processor even on a picture that changed all over.
        if (!ConvertRuns(frame, planes, runs, changed_rows)) status = AVERROR(EINVAL);
        // On a mostly changed picture the encoder would analyse nearly every block anyway.
        if (status == 0 && changes != nullptr && changed_rows * 2 <= options_.height) {
            mark_changed_blocks(frame, *previous, options_.width, options_.height, runs, *changes);
        }
    }
    // Only a successfully converted, shared frame becomes the reference, so keeping it copies no
    // pixels.
    if (status == 0 && frame.pixels.is_shared()) {
        previous_source_ = frame;
        previous_planes_ = planes;
    }
    return status;
}

bool MediaFoundationH264Encoder::Impl::ConvertRuns(
    const BgraFrame& frame, const Nv12Planes& planes,
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& runs, std::uint32_t rows) {
    // Below this many rows waking the helpers costs more than it saves.
    constexpr std::uint32_t shared_rows = 256;
    // When there are no helpers, or too few rows, the runs are converted in order on the calling
    // thread, stopping at the first failure.
    const unsigned helpers = picture_helpers_for_cores();
    if (rows < shared_rows || helpers == 0) {
        for (const auto& [first, end] : runs) {
            if (!ConvertBgraRowsToNv12(frame, options_.width, options_.height, first, end,
                                       planes)) {
                return false;
            }
        }
        return true;
    }
    // Made once, on the first picture worth sharing out, and reused for every later one.
    if (workers_ == nullptr) workers_ = std::make_unique<PictureWorkers>(helpers, "host-convert");
    // Equal shares of whole row pairs, each a list of ranges; the last takes what is left.
    const unsigned parts = workers_->parts();
    // Rounded down to an even count so that every cut falls between row pairs. With 1080 rows and
    // 4 parts, 271 becomes 270. With 300 rows and 4 parts, 76 gives 76, 76, 76 and 72.
    const std::uint32_t share = (rows / parts + 1) & ~1U;
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> slices(parts);
    unsigned part = 0;
    std::uint32_t filled = 0;
    for (auto [first, end] : runs) {
        while (first < end) {
            // The last part takes whatever is left of each run, so no rows are lost to rounding.
            const std::uint32_t room = part + 1 == parts ? end - first : share - filled;
            const std::uint32_t take = std::min(end - first, room);
            slices[part].emplace_back(first, first + take);
            first += take;
            filled += take;
            // filled never passes share, because take is at most room; a part is full exactly at
            // share.
            if (filled >= share && part + 1 < parts) {
                ++part;
                filled = 0;
            }
        }
    }
    // One char per part, unlike vector<bool>, so each worker writes only its own element.
    std::vector<char> converted(parts, 1);
    workers_->run(parts, [&](unsigned index) {
        for (const auto& [first, end] : slices[index]) {
            if (!ConvertBgraRowsToNv12(frame, options_.width, options_.height, first, end,
                                       planes)) {
                converted[index] = 0;
                return;
            }
        }
    });
    return std::all_of(converted.begin(), converted.end(), [](char ok) { return ok != 0; });
}

bool MediaFoundationH264Encoder::Impl::TryAttempt(
    H264EncoderBackendAttempt attempt,
    const std::vector<const EncoderBackendCandidate*>& candidates, std::string& last_error) {
    for (const EncoderBackendCandidate* candidate : candidates) {
        // Candidates of the other kind wait for their own attempt.
        if (candidate->attempt != attempt) continue;
        std::string text;
        auto backend = candidate->open(options_, &text);
        if (backend == nullptr) {
            last_error = std::move(text);
            continue;
        }
        backend_ = std::move(backend);
        return true;
    }
    return false;
}

H264EncodeResult MediaFoundationH264Encoder::Impl::EncodeBgraFrame(const BgraFrame& frame,
                                                                   std::uint64_t timestamp_ms,
                                                                   bool keyframe,
                                                                   std::string* error) {
    if (backend_ == nullptr) {
        set_encode_error(error, "H.264 encoder is not initialized");
        return make_encode_status(H264EncodeStatus::not_initialized);
    }
    if (!BgraFrameFitsEncoder(frame, options_.width, options_.height)) {
        set_encode_error(error, nvidia_
                                    ? "BGRA frame does not match NVIDIA HEVC encoder input shape"
                                    : "BGRA frame does not match H.264 encoder input shape");
        return make_encode_status(H264EncodeStatus::invalid_input);
    }
    // The backend calls this with its own planes. Only the conversion is timed, not the encode.
    const Nv12SampleMaker make_sample = [this, &frame](const Nv12Planes& planes, std::string*) {
        const auto start = std::chrono::steady_clock::now();
        const int status = ConvertIntoPlanes(frame, planes);
        last_conversion_us_ = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count();
        return status;
    };
    return backend_->Encode(make_sample, timestamp_ms, keyframe, error);
}

H264EncodeResult MediaFoundationH264Encoder::Impl::PollOutput(std::string* error) {
    if (backend_ == nullptr) {
        set_encode_error(error, "H.264 encoder is not initialized");
        return make_encode_status(H264EncodeStatus::not_initialized);
    }
    return backend_->PollOutput(error);
}

std::unique_ptr<MediaFoundationH264Encoder> MediaFoundationH264Encoder::Create(
    VideoCodec codec, const H264EncoderOptions& options, std::string* error) {
    // Uses the default backend order.
    return Create(codec, options, DefaultEncoderBackendOrder(), error);
}

std::unique_ptr<MediaFoundationH264Encoder> MediaFoundationH264Encoder::Create(
    VideoCodec codec, const H264EncoderOptions& options, const EncoderBackendOrder& order,
    std::string* error) {
    auto impl = std::make_unique<Impl>(codec, options);
    // Initialize has already set the error text when it fails.
    if (!impl->Initialize(order, error)) return nullptr;
    return std::make_unique<MediaFoundationH264Encoder>(std::move(impl));
}

MediaFoundationH264Encoder::MediaFoundationH264Encoder() = default;
MediaFoundationH264Encoder::MediaFoundationH264Encoder(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}
MediaFoundationH264Encoder::MediaFoundationH264Encoder(MediaFoundationH264Encoder&&) noexcept =
    default;
MediaFoundationH264Encoder& MediaFoundationH264Encoder::operator=(
    MediaFoundationH264Encoder&&) noexcept = default;
MediaFoundationH264Encoder::~MediaFoundationH264Encoder() = default;

H264EncodeResult MediaFoundationH264Encoder::EncodeBgraFrame(const BgraFrame& frame,
                                                             std::uint64_t timestamp_ms,
                                                             bool keyframe, std::string* error) {
    if (impl_ == nullptr) {
        set_encode_error(error, "H.264 encoder is not initialized");
        return make_encode_status(H264EncodeStatus::not_initialized);
    }
    return impl_->EncodeBgraFrame(frame, timestamp_ms, keyframe, error);
}

H264EncodeResult MediaFoundationH264Encoder::PollOutput(std::string* error) {
    if (impl_ == nullptr) {
        set_encode_error(error, "H.264 encoder is not initialized");
        return make_encode_status(H264EncodeStatus::not_initialized);
    }
    return impl_->PollOutput(error);
}

std::string_view MediaFoundationH264Encoder::BackendName() const {
    // Without an Impl, these accessors report "software", 0 and "scalar".
    return impl_ != nullptr ? impl_->BackendName() : "software";
}

std::int64_t MediaFoundationH264Encoder::LastConversionUs() const {
    return impl_ != nullptr ? impl_->LastConversionUs() : 0;
}

std::string_view MediaFoundationH264Encoder::ConversionPathName() const {
    return impl_ != nullptr ? impl_->ConversionPathName() : "scalar";
}

}  // namespace brenmarlow::client
