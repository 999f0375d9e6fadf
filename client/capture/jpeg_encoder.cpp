/*
 * Turns BGRA frames into 4:2:0 JPEG bytes with TurboJPEG. encode_jpeg_frame validates the frame
 * and passes its size, stride and pixels to encode_bgra_jpeg, which checks them again, compresses
 * into a buffer kept per thread and copies the result out; the frame then comes back in the
 * result's source. A compressor handle is created and destroyed on every call.
 */
#include "client/capture/jpeg_encoder.h"

#include <turbojpeg.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace brenmarlow::client {
namespace {

struct CompressorDeleter {
    void operator()(void* handle) const noexcept { tjDestroy(handle); }
};

// Called with a live handle, or with nullptr when creating the handle failed.
[[noreturn]] void throw_turbojpeg_error(const char* step, tjhandle handle) {
    throw std::runtime_error(std::string(step) +
                             " failed with TurboJPEG error: " + tjGetErrorStr2(handle));
}

}  // namespace

std::vector<std::uint8_t> encode_bgra_jpeg(std::uint32_t width, std::uint32_t height,
                                           std::uint32_t stride, std::uint32_t byte_count,
                                           const std::uint8_t* pixels, std::int32_t quality) {
    constexpr std::uint32_t int_max = std::numeric_limits<int>::max();
    // The last row needs only width * 4 bytes, not a full stride. For example, width 100, stride
    // 512 and height 10 need 512 * 9 + 400 = 5008 bytes. Height is already known nonzero, so
    // height - 1 cannot wrap.
    if (width == 0 || height == 0 || width > int_max || height > int_max || stride > int_max ||
        static_cast<std::uint64_t>(stride) < std::uint64_t{width} * 4 ||
        std::uint64_t{byte_count} <
            std::uint64_t{stride} * (height - 1) + std::uint64_t{width} * 4) {
        throw std::invalid_argument("BGRA frame pixels do not cover its stride and height");
    }
    std::unique_ptr<void, CompressorDeleter> handle(tjInitCompress());
    if (!handle) throw_turbojpeg_error("tjInitCompress", nullptr);
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    // The worst-case size for these dimensions at 4:2:0 lets TJFLAG_NOREALLOC write without
    // overflowing; -1 means the size could not be computed.
    const unsigned long capacity = tjBufSize(w, h, TJSAMP_420);
    if (capacity == static_cast<unsigned long>(-1))
        throw_turbojpeg_error("tjBufSize", handle.get());
    // Written in place with TJFLAG_NOREALLOC into a buffer of the worst-case size that each
    // thread keeps, so that no frame pays for clearing or faulting in megabytes it never uses;
    // the picture itself is then copied out at its real size.
    thread_local std::vector<std::uint8_t> output_buffer;
    // The buffer only grows, so it keeps the largest size any frame on this thread has needed.
    if (output_buffer.size() < capacity) output_buffer.resize(capacity);
    unsigned char* output = output_buffer.data();
    unsigned long size = 0;
    if (tjCompress2(handle.get(), pixels, w, static_cast<int>(stride), h, TJPF_BGRX, &output, &size,
                    TJSAMP_420, std::clamp(quality, 1, 100), TJFLAG_NOREALLOC) != 0) {
        throw_turbojpeg_error("tjCompress2", handle.get());
    }
    // size is the byte count tjCompress2 wrote. Copying it out leaves output_buffer with the
    // thread for the next call.
    return std::vector<std::uint8_t>(output_buffer.begin(),
                                     output_buffer.begin() + static_cast<std::ptrdiff_t>(size));
}

EncodedJpegFrame encode_jpeg_frame(BgraFrame frame, std::int32_t quality) {
    validate_bgra_frame(frame);
    // byte_count is a 32-bit parameter, so a larger pixel store could not be passed down without
    // being truncated.
    if (frame.pixels.size() > 0xFFFFFFFFULL) {
        throw std::runtime_error("BGRA frame is too large to encode");
    }
    EncodedJpegFrame result;
    result.jpeg = encode_bgra_jpeg(static_cast<std::uint32_t>(frame.bounds.width),
                                   static_cast<std::uint32_t>(frame.bounds.height), frame.stride,
                                   static_cast<std::uint32_t>(frame.pixels.size()),
                                   frame.pixels.data(), quality);
    result.x = frame.bounds.x;
    result.y = frame.bounds.y;
    result.width = frame.bounds.width;
    result.height = frame.bounds.height;
    // Moved only after encoding, so its pixels stay valid while TurboJPEG reads them.
    result.source = std::move(frame);
    return result;
}

}  // namespace brenmarlow::client
