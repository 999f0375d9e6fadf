/*
 * Wraps a libavcodec decoder transform behind the H264DecoderBackend interface. Initialize opens a
 * hardware transform, falling back to software for H.264 only, and Decode sends one access unit
 * and returns at most one picture per call. Each accepted unit waits in pending_ with its caller
 * timestamp, arrival time and render flag until a picture with a matching presentation time comes
 * out. Full-size pictures are converted to BGRA into pooled buffers, refreshing only the bands
 * that changed since the picture a reused buffer holds; the bands are compared early from
 * rows_final while the decoder finishes them. Boxed pictures are instead scaled or converted
 * whole.
 */
#include "media/decoder_libav_backend.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

extern "C" {
#include <libavutil/error.h>
}

namespace brenmarlow::client {

namespace {

// Age limit of the oldest pending input, checked when a non-key unit arrives; past it the queue is
// dropped and a keyframe demanded.
constexpr std::chrono::milliseconds pending_budget_age{250};
// Pending inputs allowed before a non-key unit forces a keyframe: the unit that finds 3 already
// queued is refused.
constexpr std::size_t pending_budget_inputs = 3;
// The largest int64 divided by 10000, so that multiplying by 10000 in DecoderSampleTime cannot
// overflow.
constexpr std::uint64_t largest_timestamp_ms = 922337203685477;
// Pictures whose changes are kept: a buffer given back later than that is converted whole.
constexpr std::size_t noted_pictures = 16;

// Fills the initialization error for an attempt that left no message, such as the software attempt
// skipped for HEVC.
std::string text_or_unavailable(const std::string& text) {
    return text.empty() ? std::string("unavailable") : text;
}

}  // namespace

// Milliseconds times 10000 gives 100 ns units: 1500 ms becomes 15,000,000. DrainDecoderOutput
// divides by 10000 again to find the pending input.
std::int64_t DecoderSampleTime(std::uint64_t timestamp_ms) {
    if (timestamp_ms > largest_timestamp_ms) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(timestamp_ms) * 10000;
}

MediaFoundationH264DecoderBackend::MediaFoundationH264DecoderBackend(protocol::VideoCodec codec,
                                                                     std::uint32_t width,
                                                                     std::uint32_t height,
                                                                     DecoderTransformOpener opener,
                                                                     DecoderClock clock)
    : codec_(codec),
      width_(width),
      height_(height),
      opener_(opener ? std::move(opener) : DecoderTransformOpener(OpenLibavDecoderTransform)),
      clock_(std::move(clock)) {
    // Checked here because DecodeAccessUnit calls clock_ on every unit without testing it.
    if (!clock_) {
        throw std::invalid_argument("H.264 decoder pending queue clock is invalid");
    }
}

MediaFoundationH264DecoderBackend::~MediaFoundationH264DecoderBackend() {
    // The transform is flushed and released before startup_.end(), while the startup begun in
    // Initialize is still in effect.
    ResetDecoderTransform();
    startup_.end();
}

std::string_view MediaFoundationH264DecoderBackend::codec_label() const {
    return codec_ == protocol::VideoCodec::hevc ? "H.265/HEVC" : "H.264";
}

// Both dimensions must be nonzero and even (1920x1080 passes, 1921x1080 fails). HEVC gets only the
// hardware attempt, so its message reports the software attempt as "unavailable".
bool MediaFoundationH264DecoderBackend::Initialize(std::string* error) {
    const bool codec_ok =
        codec_ == protocol::VideoCodec::h264 || codec_ == protocol::VideoCodec::hevc;
    if (!codec_ok || width_ == 0 || height_ == 0 || width_ % 2 != 0 || height_ % 2 != 0) {
        set_error(error, "invalid video decoder codec or dimensions");
        return false;
    }
    std::string startup_error;
    // Started before any transform is opened; the destructor ends it.
    if (!startup_.begin(&startup_error)) {
        set_error(error, startup_error);
        return false;
    }
    std::string hardware_error;
    std::string software_error;
    if (TryAttempt(H264DecoderBackendAttempt::synchronous_hardware, hardware_error)) {
        return true;
    }
    if (codec_ == protocol::VideoCodec::h264 &&
        TryAttempt(H264DecoderBackendAttempt::software, software_error)) {
        return true;
    }
    set_error(error, std::string(codec_label()) +
                         " decoder initialization failed (synchronous hardware: " +
                         text_or_unavailable(hardware_error) +
                         "; software: " + text_or_unavailable(software_error) + ")");
    return false;
}

// The opener may return a transform of the wrong kind; one whose hardware() does not match the
// attempt is discarded as a failure. Only a qualifying transform replaces the current one, so a
// failed attempt leaves the old decoder in place.
bool MediaFoundationH264DecoderBackend::TryAttempt(H264DecoderBackendAttempt attempt,
                                                   std::string& error) {
    std::string recorded;
    std::unique_ptr<DecoderTransform> transform =
        opener_(attempt, codec_, width_, height_, &recorded);
    const bool qualifies =
        transform &&
        transform->hardware() == (attempt == H264DecoderBackendAttempt::synchronous_hardware);
    if (!qualifies) {
        error = recorded.empty() ? std::string(codec_label()) + " decoder MFT configuration failed"
                                 : recorded;
        return false;
    }
    // Also clears pending_ and sets needs_keyframe_, so the new decoder accepts only a keyframe
    // first.
    ResetDecoderTransform();
    transform_ = std::move(transform);
    transform_->set_skip_loop_filter(skip_loop_filter_);
    transform_->set_rows_listener(this);
    // The previous picture is needed only for full-size band comparison.
    transform_->keep_previous_picture(full_size());
    hardware_ = transform_->hardware();
    attempt_ = attempt;
    return true;
}

// A failure on the hardware H.264 decoder switches once to software. attempt_ then stays software,
// so the condition below never holds again.
H264DecodeResult MediaFoundationH264DecoderBackend::Decode(
    std::span<const std::uint8_t> access_unit, bool keyframe, std::uint64_t timestamp, bool render,
    std::string* error) {
    std::string first_error;
    H264DecodeResult result =
        DecodeAccessUnit(access_unit, keyframe, timestamp, render, first_error);
    if (result.status == H264DecodeStatus::failed &&
        attempt_ == H264DecoderBackendAttempt::synchronous_hardware &&
        codec_ != protocol::VideoCodec::hevc) {
        std::string second_error;
        if (!TryAttempt(H264DecoderBackendAttempt::software, second_error)) {
            set_error(error,
                      first_error + "; synchronous software fallback failed: " + second_error);
            return result;
        }
        // A fresh decoder cannot decode a non-key unit; it is dropped and the caller must send a
        // keyframe.
        if (!keyframe) {
            set_error(error, first_error +
                                 "; switched to synchronous software decoder and needs a keyframe");
            return make_decode_status(H264DecodeStatus::need_keyframe);
        }
        std::string retry_error;
        // The keyframe clears needs_keyframe_ set by the reset, so the retry on the software
        // decoder can succeed.
        result = DecodeAccessUnit(access_unit, keyframe, timestamp, render, retry_error);
        set_error(error, retry_error);
        return result;
    }
    set_error(error, first_error);
    return result;
}

H264DecodeResult MediaFoundationH264DecoderBackend::DecodeAccessUnit(
    std::span<const std::uint8_t> access_unit, bool keyframe, std::uint64_t timestamp, bool render,
    std::string& error) {
    if (!transform_) {
        error = "H.264 decoder is not initialized";
        return make_decode_status(H264DecodeStatus::not_initialized);
    }
    // The unit's size must fit in 32 bits.
    if (access_unit.empty() || access_unit.size() > 0xFFFFFFFFULL) {
        error = "invalid H.264 frame bytes";
        return make_decode_status(H264DecodeStatus::invalid_input);
    }
    const auto now = clock_();
    // A keyframe starts over: waiting inputs are forgotten, and the decoder is flushed only if
    // some were waiting, so their buffered pictures never come out after the keyframe.
    if (keyframe) {
        const bool had_pending = !pending_.empty();
        pending_.clear();
        needs_keyframe_ = false;
        if (had_pending) {
            FlushDecoderForRecovery();
        }
    } else {
        if (needs_keyframe_) {
            error = "H.264 decoder needs a keyframe";
            return make_decode_status(H264DecodeStatus::need_keyframe);
        }
        // With inputs queued at 0 ms and 100 ms, a non-key unit at 260 ms finds the oldest 260 ms
        // old (over 250) and is refused; so is a fourth unit while 3 wait. needs_keyframe_ then
        // refuses every later non-key unit.
        if (!pending_.empty() && (now >= pending_.front().arrival + pending_budget_age ||
                                  pending_.size() >= pending_budget_inputs)) {
            pending_.clear();
            needs_keyframe_ = true;
            FlushDecoderForRecovery();
            error = "H.264 decoder pending dependency exceeded the 3-frame/250ms budget";
            return make_decode_status(H264DecodeStatus::need_keyframe);
        }
    }

    const std::int64_t sample_time = DecoderSampleTime(timestamp);
    // Rows averaged ahead count only for pictures this access unit finishes.
    converter_.forget_rows();
    // rows_final, called by the transform during send_packet, reads this to skip units that will
    // not be shown.
    rows_render_ = render;
    int sent = transform_->send_packet(access_unit, sample_time, keyframe);
    std::optional<H264DecodeResult> drained;
    // EAGAIN means output must be taken first; one drain, then one resend of the same unit.
    if (sent == AVERROR(EAGAIN)) {
        std::string drain_error;
        drained = DrainDecoderOutput(drain_error);
        // The unit was not sent, so it is not queued.
        if (drained->status == H264DecodeStatus::failed) {
            error = drain_error;
            return std::move(*drained);
        }
        sent = transform_->send_packet(access_unit, sample_time, keyframe);
    }
    // A refused send flushes the decoder and demands a keyframe.
    if (sent < 0) {
        FailDecoderAndRequireKeyframe();
        error = FormatAvError("H.264 decoder ProcessInput", sent);
        return make_decode_status(H264DecodeStatus::failed);
    }
    // Queued only once the decoder accepted the unit, for ResolvePendingDecodeInput to match.
    pending_.push_back(PendingDecodeInput{timestamp, now, render});

    // A picture drained before the resend is returned now; the new unit's picture stays in the
    // decoder for a later call.
    if (drained && drained->status == H264DecodeStatus::decoded) {
        drained->input_consumed = true;
        error.clear();
        return std::move(*drained);
    }
    H264DecodeResult result = DrainDecoderOutput(error);
    if (result.status == H264DecodeStatus::decoded ||
        result.status == H264DecodeStatus::need_more_input) {
        result.input_consumed = true;
    }
    return result;
}

// A 0x0 box means full size: reused buffers and band comparison apply only then.
bool MediaFoundationH264DecoderBackend::SetOutputBox(std::uint32_t box_width,
                                                     std::uint32_t box_height) {
    box_width_ = box_width;
    box_height_ = box_height;
    if (transform_) transform_->keep_previous_picture(full_size());
    if (!full_size()) {
        // A wall tile keeps neither helper threads nor buffers made before its box was known.
        workers_.reset();
        // Later buffers are taken only from the new pool, never from the old one.
        pool_ = std::make_shared<DecodedPicturePool>();
    }
    return true;
}

void MediaFoundationH264DecoderBackend::SetSkipLoopFilter(bool skip) {
    skip_loop_filter_ = skip;
    if (transform_) transform_->set_skip_loop_filter(skip);
}

H264DecodeResult MediaFoundationH264DecoderBackend::DrainDecoderOutput(std::string& error) {
    DecoderPicture picture;
    const int received = transform_->receive_picture(picture);
    // No picture is ready: the unit waits in pending_.
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
        error = "H.264 decoder needs more input";
        return make_decode_status(H264DecodeStatus::need_more_input);
    }
    if (received < 0) {
        error = FormatAvError("H.264 decoder ProcessOutput", received);
        return make_decode_status(H264DecodeStatus::failed);
    }
    // A zero size means the configured one, and a larger decoded size is cropped: 1920x1088 output
    // for 1920x1080 copies 1920x1080.
    const std::uint32_t output_width = picture.width != 0 ? picture.width : width_;
    const std::uint32_t output_height = picture.height != 0 ? picture.height : height_;
    const std::uint32_t copy_width = std::min(output_width, width_);
    const std::uint32_t copy_height = std::min(output_height, height_);
    std::uint64_t output_time = 0;
    // The presentation time goes back to milliseconds (15,000,000 becomes 1500); missing or
    // non-positive becomes 0.
    if (picture.pts && *picture.pts > 0) {
        output_time = static_cast<std::uint64_t>(*picture.pts) / 10000;
    }
    const ResolvedInput input = ResolvePendingDecodeInput(output_time, picture.pts.has_value());
    // Counted for every picture, shown or not, so the history has no gaps.
    ++serial_;

    DecoderOutputImage image;
    image.width = copy_width;
    image.height = copy_height;
    image.stride = copy_width * 4;
    image.timestamp = input.timestamp;
    error.clear();
    // A picture not shown gets no pixels and is noted as changed everywhere, so a buffer older
    // than it is converted whole.
    if (!input.render) {
        ahead_ = {};
        note_changes(PictureBands{});
        return decoded_result(std::move(image));
    }
    if (full_size() && picture.format == DecoderPicture::Format::yuv420p &&
        picture.planes[0] != nullptr && picture.planes[1] != nullptr &&
        picture.planes[2] != nullptr) {
        // Bands done while the decoder finished them count unless the decoder concealed damage
        // afterwards; a picture with none before it is converted whole.
        if (ahead_.picture != picture.planes[0] || picture.damaged) {
            start_ahead(picture, copy_height);
        }
        // Rounds up so a partial last band is compared too.
        advance_ahead(picture, copy_width, copy_height,
                      (copy_height + PictureBands::band_rows - 1) / PictureBands::band_rows);
        // Takes the changes and resets ahead_ for the next picture.
        PictureBands changes = std::exchange(ahead_, BandsAhead{}).changes;
        note_changes(changes);
        // While pictures keep changing almost everywhere (scrolling, video), comparing them costs
        // a fifth of the decode and saves nothing: only every fourth is compared.
        if (compare_rest_ > 0) {
            --compare_rest_;
        } else if (changes.everything || changes.changed_bands() * 4 > changes.spans.size() * 3) {
            compare_rest_ = 3;
        }
        // A buffer given back is brought up to date from the picture it holds.
        PictureBands outdated;  // everything
        // Only a buffer of exactly this byte size is reused; otherwise outdated stays everything
        // and the new picture is converted whole.
        if (std::optional<DecodedPicturePool::Held> held =
                pool_->take(static_cast<std::size_t>(copy_width) * copy_height * 4)) {
            image.pixels = std::move(held->pixels);
            outdated = changes_since(held->serial);
        }
        // A picture of many bands is worth sharing out over helper threads.
        if (workers_ == nullptr && copy_height >= 16 * PictureBands::band_rows &&
            picture_helpers_for_cores() > 0) {
            workers_ =
                std::make_unique<PictureWorkers>(picture_helpers_for_cores(), "view-convert");
        }
        if (!converter_.convert_bands(picture.planes, picture.pitches, copy_width, copy_height,
                                      outdated, image.pixels, workers_.get())) {
            error = "H.264 decoder could not convert its output";
            return make_decode_status(H264DecodeStatus::failed);
        }
        // The origin lets a returned buffer come back through the pool with the serial of the
        // picture it holds.
        image.origin = PictureOrigin{pool_, serial_, std::move(changes)};
        return decoded_result(std::move(image));
    }
    // Pictures of other kinds hand out no reusable buffer: no change history is kept for them.
    ahead_ = {};
    // Without history, changes_since reports everything once full-size pictures resume.
    history_.clear();
    const PictureSize fitted = fit_picture_to_box(copy_width, copy_height, box_width_, box_height_);
    // Rows averaged ahead by rows_final may predate the decoder's concealment, so they are
    // discarded.
    if (picture.damaged) {
        converter_.forget_rows();
    }
    if (fitted.width != copy_width || fitted.height != copy_height) {
        const bool nv12 = picture.format == DecoderPicture::Format::nv12;
        if ((nv12 || picture.format == DecoderPicture::Format::yuv420p) &&
            picture.planes[0] != nullptr && picture.planes[1] != nullptr &&
            converter_.convert_scaled(picture.planes, picture.pitches, nv12, copy_width,
                                      copy_height, fitted.width, fitted.height, image.pixels)) {
            image.output_width = fitted.width;
            image.output_height = fitted.height;
            image.stride = fitted.width * 4;
            return decoded_result(std::move(image));
        }
        error = "H.264 decoder could not scale its output";
        return make_decode_status(H264DecodeStatus::failed);
    }
    // NV12 at the fitted size is converted directly, without the converter.
    if (picture.format == DecoderPicture::Format::nv12 && picture.planes[0] != nullptr &&
        picture.planes[1] != nullptr) {
        image.pixels.resize(static_cast<std::size_t>(copy_width) * copy_height * 4);
        ConvertNv12PlanesToBgra(picture.planes[0], static_cast<std::size_t>(picture.pitches[0]),
                                picture.planes[1], static_cast<std::size_t>(picture.pitches[1]),
                                copy_width, copy_height, image.pixels.data());
        return decoded_result(std::move(image));
    }
    if (picture.format == DecoderPicture::Format::yuv420p &&
        converter_.convert(picture.planes, picture.pitches, copy_width, copy_height,
                           image.pixels)) {
        return decoded_result(std::move(image));
    }
    error = "H.264 decoder output subtype is unsupported";
    return make_decode_status(H264DecodeStatus::failed);
}

// Runs inside send_packet as the decoder finishes rows. Full-size pictures get their bands
// compared early; boxed pictures let the converter average rows ahead.
void MediaFoundationH264DecoderBackend::rows_final(const DecoderPicture& picture,
                                                   std::uint32_t rows, bool first) {
    const bool nv12 = picture.format == DecoderPicture::Format::nv12;
    if (!rows_render_ || (!nv12 && picture.format != DecoderPicture::Format::yuv420p)) {
        return;
    }
    // The same crop and fit as DrainDecoderOutput gives the picture when it comes out.
    const std::uint32_t width = std::min(picture.width != 0 ? picture.width : width_, width_);
    const std::uint32_t height = std::min(picture.height != 0 ? picture.height : height_, height_);
    if (full_size()) {
        // NV12, or a picture without previous planes, is left for DrainDecoderOutput to handle
        // after it comes out.
        if (nv12 || picture.planes[2] == nullptr || picture.previous_planes[0] == nullptr) return;
        // A new luma plane pointer marks a new picture, as does the decoder's first callback for
        // one.
        if (first || ahead_.picture != picture.planes[0]) {
            start_ahead(picture, height);
        }
        // Only whole bands, unless the picture's last rows are done.
        const std::uint32_t end_band =
            rows >= height ? (height + PictureBands::band_rows - 1) / PictureBands::band_rows
                           : rows / PictureBands::band_rows;
        advance_ahead(picture, width, height, end_band);
        return;
    }
    // The same fit DrainDecoderOutput computes, so rows averaged here match the output size.
    const PictureSize fitted = fit_picture_to_box(width, height, box_width_, box_height_);
    converter_.rows_final(picture.planes, picture.pitches, nv12, width, height, fitted.width,
                          fitted.height, rows, first);
}

void MediaFoundationH264DecoderBackend::start_ahead(const DecoderPicture& picture,
                                                    std::uint32_t height) {
    // When the picture is not comparable, changes stays default (everything) and advance_ahead
    // compares nothing.
    ahead_ = {};
    ahead_.picture = picture.planes[0];
    const bool comparable = compare_rest_ == 0 && picture.previous_planes[0] != nullptr &&
                            picture.previous_planes[1] != nullptr &&
                            picture.previous_planes[2] != nullptr;
    if (comparable) ahead_.changes = PictureBands::nothing(height);
}

void MediaFoundationH264DecoderBackend::advance_ahead(const DecoderPicture& picture,
                                                      std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t end_band) {
    // Compares only bands not yet compared, from ahead_.bands up to end_band.
    if (!ahead_.changes.everything && ahead_.bands < end_band) {
        compare_yuv420_band_range(picture.planes, picture.pitches, picture.previous_planes,
                                  picture.previous_pitches, width, height, ahead_.bands, end_band,
                                  ahead_.changes);
    }
    // Keeps the count from shrinking when a later callback reports fewer bands.
    ahead_.bands = std::max(ahead_.bands, end_band);
}

void MediaFoundationH264DecoderBackend::note_changes(const PictureBands& changes) {
    history_.push_back(NotedChanges{serial_, changes});
    // Keeps the 16 newest pictures; an older buffer finds its next picture gone and is converted
    // whole.
    if (history_.size() > noted_pictures) history_.pop_front();
}

// With history of serials 5..20, a buffer holding 4 merges 5..20, but one holding 3 gets
// everything, because picture 4 is gone. An empty history or a serial not older than the newest
// picture also gives everything.
PictureBands MediaFoundationH264DecoderBackend::changes_since(std::uint64_t serial) const {
    if (history_.empty() || serial >= serial_ || history_.front().serial > serial + 1) {
        return PictureBands{};
    }
    // Placeholder, replaced by the first newer entry before any merge.
    PictureBands changes = PictureBands::nothing(0);
    bool first = true;
    for (const NotedChanges& noted : history_) {
        if (noted.serial <= serial) continue;
        if (first) {
            changes = noted.changes;
            first = false;
        } else {
            changes.merge(noted.changes);
        }
    }
    return changes;
}

// A picture without a time is taken as the oldest input's. Matching pts 133 against pending 100,
// 133, 166 returns 133 and its render flag, and drops 100, whose picture never came out. With no
// match, the oldest input's render flag goes with the picture's own time.
MediaFoundationH264DecoderBackend::ResolvedInput
MediaFoundationH264DecoderBackend::ResolvePendingDecodeInput(std::uint64_t output_time,
                                                             bool available) {
    if (pending_.empty()) {
        // With no input waiting, the picture is shown under its own time, or 0.
        return ResolvedInput{available ? output_time : 0, true};
    }
    const std::uint64_t wanted = available ? output_time : pending_.front().timestamp;
    const auto match =
        std::find_if(pending_.begin(), pending_.end(),
                     [&](const PendingDecodeInput& input) { return input.timestamp == wanted; });
    if (match != pending_.end()) {
        const bool render = match->render;
        pending_.erase(pending_.begin(), match + 1);
        return ResolvedInput{wanted, render};
    }
    const bool render = pending_.front().render;
    pending_.pop_front();
    return ResolvedInput{wanted, render};
}

void MediaFoundationH264DecoderBackend::ResetDecoderTransform() {
    if (transform_) {
        // Flushed before release, then pending inputs are forgotten and a keyframe is needed.
        transform_->flush();
        transform_.reset();
    }
    pending_.clear();
    needs_keyframe_ = true;
    hardware_ = false;
}

void MediaFoundationH264DecoderBackend::FlushDecoderForRecovery() {
    // Keeps the transform; only its buffered state is dropped.
    if (transform_) {
        transform_->flush();
    }
}

// Used when a unit is refused: the next unit must be a keyframe.
void MediaFoundationH264DecoderBackend::FailDecoderAndRequireKeyframe() {
    FlushDecoderForRecovery();
    pending_.clear();
    needs_keyframe_ = true;
}

}  // namespace brenmarlow::client
