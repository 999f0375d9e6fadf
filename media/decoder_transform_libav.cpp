#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "media/decoder_av_support.h"
#include "media/decoder_transform.h"
#include "media/libav_log.h"
#include "media/nvidia_driver_library.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

namespace brenmarlow::client {

namespace {

AVCodecID codec_id(protocol::VideoCodec codec) {
    return codec == protocol::VideoCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
}

DecoderPicture::Format picture_format(int format) {
    switch (format) {
        case AV_PIX_FMT_YUV420P:
            return DecoderPicture::Format::yuv420p;
        case AV_PIX_FMT_NV12:
            return DecoderPicture::Format::nv12;
        default:
            return DecoderPicture::Format::other;
    }
}

// The frame's planes as they stand (no pts, not marked damaged).
DecoderPicture picture_of(const AVFrame& frame) {
    DecoderPicture picture;
    picture.format = picture_format(frame.format);
    picture.width = static_cast<std::uint32_t>(frame.width);
    picture.height = static_cast<std::uint32_t>(frame.height);
    for (int plane = 0; plane < 3; ++plane) {
        picture.planes[plane] = frame.data[plane];
        picture.pitches[plane] = frame.linesize[plane];
    }
    return picture;
}

// `before`'s planes as the picture before `now`, when it holds one of the same size and format.
void set_previous(DecoderPicture& picture, const AVFrame& before, const AVFrame& now) {
    if (before.buf[0] == nullptr || before.format != now.format || before.width != now.width ||
        before.height != now.height) {
        return;
    }
    for (int plane = 0; plane < 3; ++plane) {
        picture.previous_planes[plane] = before.data[plane];
        picture.previous_pitches[plane] = before.linesize[plane];
    }
}

AVPixelFormat select_hardware_format(AVCodecContext* context, const AVPixelFormat* offered) {
    const auto wanted =
        static_cast<AVPixelFormat>(reinterpret_cast<std::intptr_t>(context->opaque));
    for (const AVPixelFormat* format = offered; *format != AV_PIX_FMT_NONE; ++format) {
        if (*format == wanted) {
            return wanted;
        }
    }
    // A hardware decoder that cannot keep its surfaces is no hardware decoder; refusing makes
    // the next packet fail, which moves an H.264 stream to software.
    return AV_PIX_FMT_NONE;
}

class LibavDecoderTransform final : public DecoderTransform {
  public:
    LibavDecoderTransform(AVCodecContext* context, AVBufferRef* device, AVPixelFormat hw_format)
        : context_(context),
          device_(device),
          hw_format_(hw_format),
          packet_(av_packet_alloc()),
          frame_(av_frame_alloc()),
          previous_(av_frame_alloc()),
          download_(av_frame_alloc()) {}

    ~LibavDecoderTransform() override {
        av_buffer_unref(&input_);
        av_frame_free(&download_);
        av_frame_free(&previous_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
        av_buffer_unref(&device_);
    }

    bool ready() const {
        return packet_ != nullptr && frame_ != nullptr && previous_ != nullptr &&
               download_ != nullptr;
    }
    bool hardware() const override { return device_ != nullptr; }

    int send_packet(std::span<const std::uint8_t> data, std::int64_t pts, bool keyframe) override {
        if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
            return AVERROR(EINVAL);
        }
        av_packet_unref(packet_);
        // Copied into one reference-counted buffer kept for the next picture: libavcodec takes
        // a reference instead of allocating and freeing a copy of every access unit. A buffer
        // it still holds is left to it and a new one made.
        const std::size_t needed = data.size() + AV_INPUT_BUFFER_PADDING_SIZE;
        if (input_ == nullptr || !av_buffer_is_writable(input_) ||
            static_cast<std::size_t>(input_->size) < needed) {
            av_buffer_unref(&input_);
            input_ = av_buffer_alloc(needed);
            if (input_ == nullptr) {
                return AVERROR(ENOMEM);
            }
        }
        std::memcpy(input_->data, data.data(), data.size());
        std::memset(input_->data + data.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
        packet_->buf = av_buffer_ref(input_);
        if (packet_->buf == nullptr) {
            return AVERROR(ENOMEM);
        }
        packet_->data = input_->data;
        packet_->size = static_cast<int>(data.size());
        packet_->pts = pts;
        packet_->dts = AV_NOPTS_VALUE;
        packet_->flags = keyframe ? AV_PKT_FLAG_KEY : 0;
        const int result = avcodec_send_packet(context_, packet_);
        av_packet_unref(packet_);
        return result;
    }

    int receive_picture(DecoderPicture& picture) override {
        av_frame_unref(download_);
        // The picture handed out last stays referenced while the next is looked for; libavcodec
        // decodes into other buffers as long as it is.
        av_frame_unref(previous_);
        if (keep_previous_ && frame_->buf[0] != nullptr) {
            av_frame_move_ref(previous_, frame_);
        }
        const int result = avcodec_receive_frame(context_, frame_);
        if (result < 0) {
            if (previous_->buf[0] != nullptr) {
                av_frame_move_ref(frame_, previous_);  // still the last picture handed out
            }
            return result;
        }
        const AVFrame* source = frame_;
        if (device_ != nullptr && frame_->format == hw_format_) {
            download_->format = AV_PIX_FMT_NV12;
            const int copied = av_hwframe_transfer_data(download_, frame_, 0);
            if (copied < 0) {
                return copied;
            }
            download_->pts = frame_->pts;
            source = download_;
        }
        picture = picture_of(*source);
        if (frame_->pts != AV_NOPTS_VALUE) {
            picture.pts = frame_->pts;
        }
        picture.damaged =
            frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT) != 0;
        if (source == frame_) set_previous(picture, *previous_, *frame_);
        return 0;
    }

    void flush() override {
        avcodec_flush_buffers(context_);
        band_picture_ = nullptr;
    }

    void keep_previous_picture(bool keep) override {
        keep_previous_ = keep && device_ == nullptr;
        if (!keep_previous_) av_frame_unref(previous_);
    }

    void set_rows_listener(PictureRowsListener* listener) override {
        if (device_ != nullptr) {
            return;  // hardware pictures are finished on the device
        }
        listener_ = listener;
        band_picture_ = nullptr;
        context_->opaque = this;
        context_->draw_horiz_band = listener != nullptr ? &LibavDecoderTransform::on_band : nullptr;
    }

    // libavcodec reads the setting for every slice, so it applies from the next packet.
    void set_skip_loop_filter(bool skip) override {
        context_->skip_loop_filter = skip ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
    }

  private:
    // libavcodec's picture structure of a whole frame (not one field).
    static constexpr int frame_picture = 3;

    // Rows [y, y + height) of `source` are final. Rows count only while they continue those
    // already reported for the same picture.
    static void on_band(AVCodecContext* context, const AVFrame* source,
                        int /*offset*/[AV_NUM_DATA_POINTERS], int y, int type, int height) {
        auto* self = static_cast<LibavDecoderTransform*>(context->opaque);
        if (self == nullptr || self->listener_ == nullptr || type != frame_picture || y < 0 ||
            height <= 0) {
            return;
        }
        const bool first = y == 0 || source->data[0] != self->band_picture_;
        if (first) {
            self->band_picture_ = source->data[0];
            self->band_rows_ = 0;
        }
        if (y > self->band_rows_) {
            return;
        }
        self->band_rows_ = std::max(self->band_rows_, y + height);
        DecoderPicture picture = picture_of(*source);
        // While a picture is decoded, frame_ still holds the one handed out before it.
        if (self->keep_previous_) set_previous(picture, *self->frame_, *source);
        self->listener_->rows_final(picture, static_cast<std::uint32_t>(self->band_rows_), first);
    }

    AVCodecContext* context_;
    AVBufferRef* device_;
    AVPixelFormat hw_format_;
    AVPacket* packet_;
    AVFrame* frame_;
    AVFrame* previous_;  // the picture handed out before frame_'s, while keep_previous_
    AVFrame* download_;
    AVBufferRef* input_ = nullptr;  // the last access unit sent, reused when libavcodec let go
    PictureRowsListener* listener_ = nullptr;
    bool keep_previous_ = false;
    const std::uint8_t* band_picture_ = nullptr;  // the picture whose rows were reported last
    int band_rows_ = 0;                           // its rows finished from the top
};

// The settings every decoder context gets: one access unit in gives one picture out.
void configure_context(AVCodecContext* context, std::uint32_t width, std::uint32_t height) {
    context->thread_count = 1;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->max_pixels = decoder_max_pixels;
    context->width = static_cast<int>(width);
    context->height = static_cast<int>(height);
}

std::unique_ptr<DecoderTransform> open_transform(const AVCodec* decoder, std::uint32_t width,
                                                 std::uint32_t height, AVBufferRef* device,
                                                 AVPixelFormat hw_format, std::string* error) {
    AVCodecContext* context = avcodec_alloc_context3(decoder);
    if (context == nullptr) {
        av_buffer_unref(&device);
        set_error(error, FormatAvError("Activate video decoder", AVERROR(ENOMEM)));
        return nullptr;
    }
    configure_context(context, width, height);
    if (device != nullptr) {
        context->hw_device_ctx = av_buffer_ref(device);
        context->opaque = reinterpret_cast<void*>(static_cast<std::intptr_t>(hw_format));
        context->get_format = select_hardware_format;
    }
    int opened = 0;
    {
        // A failed open is reported through `error` and the next decoder is tried.
        const LibavProbeScope probe;
        opened = avcodec_open2(context, decoder, nullptr);
    }
    if (opened < 0) {
        avcodec_free_context(&context);
        av_buffer_unref(&device);
        set_error(error, FormatAvError("Activate video decoder", opened));
        return nullptr;
    }
    auto transform = std::make_unique<LibavDecoderTransform>(context, device, hw_format);
    if (!transform->ready()) {
        set_error(error, FormatAvError("Activate video decoder", AVERROR(ENOMEM)));
        return nullptr;
    }
    return transform;
}

std::optional<AVPixelFormat> hardware_format_of(const AVCodec* decoder, AVHWDeviceType type) {
    for (int index = 0;; ++index) {
        const AVCodecHWConfig* config = avcodec_get_hw_config(decoder, index);
        if (config == nullptr) {
            return std::nullopt;
        }
        if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) != 0 &&
            config->device_type == type) {
            return config->pix_fmt;
        }
    }
}

std::unique_ptr<DecoderTransform> open_hardware(protocol::VideoCodec codec, std::uint32_t width,
                                                std::uint32_t height, std::string* error) {
    const AVCodec* decoder = avcodec_find_decoder(codec_id(codec));
    if (decoder == nullptr) {
        set_error(error, "no matching video decoder MFT");
        return nullptr;
    }
    std::string last_error;
    for (const AVHWDeviceType type : {AV_HWDEVICE_TYPE_VAAPI, AV_HWDEVICE_TYPE_CUDA}) {
        const std::string device_name = av_hwdevice_get_type_name(type);
        const std::optional<AVPixelFormat> hw_format = hardware_format_of(decoder, type);
        if (!hw_format) {
            last_error = device_name + " decoding is not built into this libavcodec";
            continue;
        }
        if (type == AV_HWDEVICE_TYPE_CUDA) {
            // Without the driver library libavcodec would only log its absence for every decoder
            // (a wall makes a hundred); look first and keep the reason as the attempt's text.
            NvidiaDriverLibrary driver;
            if (!driver.Load(cuda_library_name, &last_error)) {
                continue;
            }
        }
        AVBufferRef* device = nullptr;
        int created = 0;
        {
            const LibavProbeScope probe;
            created = av_hwdevice_ctx_create(&device, type, nullptr, nullptr, 0);
        }
        if (created < 0) {
            last_error = FormatAvError("Create " + device_name + " decode device", created);
            continue;
        }
        std::string open_error;
        auto transform = open_transform(decoder, width, height, device, *hw_format, &open_error);
        if (transform) {
            return transform;
        }
        last_error = open_error;
    }
    set_error(error, last_error);
    return nullptr;
}

}  // namespace

std::unique_ptr<DecoderTransform> OpenLibavSoftwareTransform(protocol::VideoCodec codec,
                                                             std::string* error) {
    const AVCodec* decoder =
        avcodec_find_decoder_by_name(codec == protocol::VideoCodec::hevc ? "hevc" : "h264");
    if (decoder == nullptr) {
        set_error(error, "no matching video decoder MFT");
        return nullptr;
    }
    return open_transform(decoder, 0, 0, nullptr, AV_PIX_FMT_NONE, error);
}

std::unique_ptr<DecoderTransform> OpenLibavDecoderTransform(H264DecoderBackendAttempt attempt,
                                                            protocol::VideoCodec codec,
                                                            std::uint32_t width,
                                                            std::uint32_t height,
                                                            std::string* error) {
    if (attempt == H264DecoderBackendAttempt::synchronous_hardware) {
        return open_hardware(codec, width, height, error);
    }
    if (codec != protocol::VideoCodec::h264) {
        set_error(error, "no matching video decoder MFT");
        return nullptr;
    }
    return OpenLibavSoftwareTransform(codec, error);
}

}  // namespace brenmarlow::client
