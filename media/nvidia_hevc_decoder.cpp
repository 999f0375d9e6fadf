/*
 * Decodes HEVC access units on an NVIDIA GPU through NVDEC and copies each shown picture back to
 * host memory as BGRA, with a fallback backend when NVDEC cannot be set up.
 * NvdecHevcDecoder::Initialize loads or takes the driver tables, picks a device whose context and
 * decode caps fit the target size, then creates a context lock and a parser. The hardware decoder
 * itself is created later, inside the sequence callback, when the first stream header arrives.
 * Decode feeds one access unit per call and reads the parser callbacks' effects on pending_,
 * decoded_ and the callback failure flag right after parsing returns. Parser and callback failures
 * set needs_rebuild_, after which Decode refuses input. HevcHardwareDecoderBackend tries the NVDEC
 * factory first and the fallback opener second.
 */
#include "media/nvidia_hevc_decoder.h"

#include <algorithm>

#include "media/decoder_picture_convert.h"

namespace brenmarlow::client {

namespace {

constexpr unsigned int prefer_cuvid_flag = 4;   // cudaVideoCreate_PreferCUVID
constexpr unsigned int blocking_sync_flag = 4;  // CU_CTX_SCHED_BLOCKING_SYNC

// Keeps the combined message readable when one side failed without writing any text.
std::string text_or_unavailable(const std::string& text) {
    return text.empty() ? std::string("unavailable") : text;
}

}  // namespace

// Accepts the size only when the driver reports 8-bit 4:2:0 HEVC support, both dimensions lie
// within its range, the frame's macroblock count fits, and bit 0 of the output format mask is set.
bool CheckNvdecHevcCaps(tcuvidGetDecoderCaps* get_caps, std::uint32_t width, std::uint32_t height,
                        std::string* text) {
    CUVIDDECODECAPS caps{};
    caps.eCodecType = cudaVideoCodec_HEVC;
    caps.eChromaFormat = cudaVideoChromaFormat_420;
    caps.nBitDepthMinus8 = 0;
    // A null entry point counts as CUDA_ERROR_UNKNOWN, so the check fails without calling through
    // it and the text still carries a status.
    const CUresult status = get_caps != nullptr ? get_caps(&caps) : CUDA_ERROR_UNKNOWN;
    // Rounds up to whole 256-pixel macroblocks in 64 bits so large sizes cannot wrap. For
    // 1920x1080 that is 2073600 pixels, and (2073600+255)/256 = 8100.
    const std::uint64_t needed_macroblocks =
        (static_cast<std::uint64_t>(width) * height + 255) / 256;
    const bool supported =
        status == CUDA_SUCCESS && caps.bIsSupported != 0 && width >= caps.nMinWidth &&
        width <= caps.nMaxWidth && height >= caps.nMinHeight && height <= caps.nMaxHeight &&
        caps.nMaxMBCount >= needed_macroblocks && (caps.nOutputFormatMask & 1U) != 0;
    // The text is written only on failure and carries every checked field, so a log shows which
    // limit was missed.
    if (!supported && text != nullptr) {
        *text =
            "NVIDIA GPU does not expose 8-bit 4:2:0 HEVC NVDEC for " + std::to_string(width) + "x" +
            std::to_string(height) + " (cuda_status=" + std::to_string(static_cast<int>(status)) +
            ", supported=" + std::to_string(static_cast<unsigned>(caps.bIsSupported)) +
            ", range=" + std::to_string(caps.nMinWidth) + "x" + std::to_string(caps.nMinHeight) +
            ".." + std::to_string(caps.nMaxWidth) + "x" + std::to_string(caps.nMaxHeight) +
            ", macroblocks=" + std::to_string(needed_macroblocks) + "/" +
            std::to_string(caps.nMaxMBCount) +
            ", output_mask=" + std::to_string(caps.nOutputFormatMask) + ")";
    }
    return supported;
}

// Tries devices in ordinal order and returns the first one on which a context can be created, the
// caps check passes and the context detaches cleanly. Any device that fails a later step has its
// context destroyed before the next device is tried. Only the last failure text is kept. The caps
// query runs while the newly created context is current on this thread.
std::optional<CudaDecodeContext> CreateCudaDecodeContext(const CudaDriverFunctions& cuda,
                                                         const NvdecFunctions& nvdec,
                                                         std::uint32_t width, std::uint32_t height,
                                                         std::string* error) {
    int count = 0;
    const CUresult counted = cuda.cuDeviceGetCount(&count);
    // Zero devices is treated like an enumeration failure.
    if (counted != CUDA_SUCCESS || count <= 0) {
        set_error(error, FormatCudaError(cuda, "Enumerate CUDA devices", counted));
        return std::nullopt;
    }
    std::string recorded;
    for (int ordinal = 0; ordinal < count; ++ordinal) {
        CUdevice device = 0;
        CUresult status = cuda.cuDeviceGet(&device, ordinal);
        if (status != CUDA_SUCCESS) {
            recorded = FormatCudaError(cuda, "Get CUDA device", status);
            continue;
        }
        CUcontext context = nullptr;
        status = cuda.cuCtxCreate_v2(&context, blocking_sync_flag, device);
        if (status != CUDA_SUCCESS || context == nullptr) {
            recorded = FormatCudaError(cuda, "Create CUDA context", status);
            continue;
        }
        std::string caps_text;
        if (!CheckNvdecHevcCaps(nvdec.cuvidGetDecoderCaps, width, height, &caps_text)) {
            recorded = caps_text;
            cuda.cuCtxDestroy_v2(context);
            continue;
        }
        // The context is popped so it is not left current on this thread, because the decoder
        // pushes it around each use. If a different context comes off the stack, this device is
        // abandoned.
        CUcontext popped = nullptr;
        status = cuda.cuCtxPopCurrent_v2(&popped);
        if (status != CUDA_SUCCESS || popped != context) {
            recorded = FormatCudaError(cuda, "Detach CUDA decode context", status);
            cuda.cuCtxDestroy_v2(context);
            continue;
        }
        return CudaDecodeContext{device, context};
    }
    // The generic text appears only when no device recorded a failure.
    set_error(error, recorded.empty() ? std::string("No NVIDIA HEVC decode device is available")
                                      : recorded);
    return std::nullopt;
}

// Samples up to 256 U/V pairs spread evenly across the interleaved chroma plane that follows the
// luma plane. It reports true when at least 95% of them have both U and V at most 4. Tiny or odd
// sizes and short buffers return false, so the frame is kept.
bool NvdecChromaLooksUninitialized(std::span<const std::uint8_t> nv12, std::uint32_t width,
                                   std::uint32_t height) {
    const std::uint64_t luma = static_cast<std::uint64_t>(width) * height;
    if (width <= 1 || height <= 1 || width % 2 != 0 || height % 2 != 0 ||
        nv12.size() < luma * 3 / 2) {
        return false;
    }
    const std::uint64_t pairs = luma / 4;
    const std::uint64_t samples = std::min<std::uint64_t>(256, pairs);
    std::uint64_t near_zero = 0;
    for (std::uint64_t k = 0; k < samples; ++k) {
        // Spreads k over all pairs without floating point. With 1000 pairs and 256 samples,
        // pairs/samples is 3 and pairs%samples is 232, so k=255 picks 765 + 255*232/256 = 765 +
        // 231 = 996.
        const std::uint64_t index = k * (pairs / samples) + (k * (pairs % samples)) / samples;
        const std::uint8_t u = nv12[luma + 2 * index];
        const std::uint8_t v = nv12[luma + 2 * index + 1];
        if (u <= 4 && v <= 4) {
            ++near_zero;
        }
    }
    // Integer form of near_zero/samples >= 0.95. With 256 samples, at least 244 must be near zero.
    return near_zero * 100 >= samples * 95;
}

std::unique_ptr<NvdecHevcDecoder> NvdecHevcDecoder::Create(std::uint32_t width,
                                                           std::uint32_t height,
                                                           std::string* error) {
    // Loads the driver libraries by name. Returns null on any failure, with the reason left in
    // error.
    std::unique_ptr<NvdecHevcDecoder> decoder(new NvdecHevcDecoder());
    if (!decoder->Initialize(width, height, nullptr, error)) {
        return nullptr;
    }
    return decoder;
}

std::unique_ptr<NvdecHevcDecoder> NvdecHevcDecoder::CreateWithEntryPoints(
    const NvdecEntryPoints& entry_points, std::uint32_t width, std::uint32_t height,
    std::string* error) {
    // Uses the caller's function tables and skips library loading. Otherwise it behaves like
    // Create.
    std::unique_ptr<NvdecHevcDecoder> decoder(new NvdecHevcDecoder());
    if (!decoder->Initialize(width, height, &entry_points, error)) {
        return nullptr;
    }
    return decoder;
}

NvdecHevcDecoder::~NvdecHevcDecoder() { Teardown(); }

bool NvdecHevcDecoder::Initialize(std::uint32_t width, std::uint32_t height,
                                  const NvdecEntryPoints* injected, std::string* error) {
    // Zero or odd sizes are rejected because the NV12 output has half-width, half-height chroma.
    if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) {
        set_error(error, "NVIDIA HEVC decoder dimensions must be positive and even");
        return false;
    }
    target_width_ = width;
    target_height_ = height;
    // Starts at the target height; it is set again when the decoder is created.
    chroma_row_offset_ = height;
    // Injected tables bypass loading, so both library handles stay null and the Unload calls in
    // Teardown do nothing for them.
    if (injected != nullptr) {
        cuda_.functions = injected->cuda;
        nvdec_.functions = injected->nvdec;
    } else if (!cuda_.Load(error) || !nvdec_.Load(error)) {
        Teardown();
        return false;
    }
    const std::optional<CudaDecodeContext> context =
        CreateCudaDecodeContext(cuda_.functions, nvdec_.functions, width, height, error);
    if (!context) {
        Teardown();
        return false;
    }
    device_ = context->device;
    context_ = context->context;
    // This lock is later handed to the decoder as vidLock when the sequence callback creates it.
    CUresult status = nvdec_.functions.cuvidCtxLockCreate(&context_lock_, context_);
    if (status != CUDA_SUCCESS) {
        context_lock_ = nullptr;
        set_error(error, FormatCudaError(cuda_.functions, "Create NVDEC context lock", status));
        Teardown();
        return false;
    }
    CUVIDPARSERPARAMS parameters{};
    parameters.CodecType = cudaVideoCodec_HEVC;
    // The real surface count comes later, from the value OnSequence returns in the sequence
    // callback.
    parameters.ulMaxNumDecodeSurfaces = 1;
    parameters.ulClockRate = 0;
    parameters.ulErrorThreshold = 0;
    // A zero display delay lets the display callback run within the same parse call as the decode,
    // which Decode relies on to return a frame per access unit.
    parameters.ulMaxDisplayDelay = 0;
    // The callbacks recover this object from pUserData, so it must stay at one address while the
    // parser exists. Create allocates it with new and hands it out in a unique_ptr.
    parameters.pUserData = this;
    parameters.pfnSequenceCallback = &NvdecHevcDecoder::HandleSequence;
    parameters.pfnDecodePicture = &NvdecHevcDecoder::HandleDecodePicture;
    parameters.pfnDisplayPicture = &NvdecHevcDecoder::HandleDisplayPicture;
    status = nvdec_.functions.cuvidCreateVideoParser(&parser_, &parameters);
    if (status != CUDA_SUCCESS || parser_ == nullptr) {
        parser_ = nullptr;
        set_error(error, FormatCudaError(cuda_.functions, "Create NVDEC HEVC parser", status));
        Teardown();
        return false;
    }
    return true;
}

// Releases in reverse order of creation: parser, decoder, context lock, context, then the
// libraries. Each handle is nulled, so running it again, as the destructor does after a failed
// Initialize, only repeats the harmless clears.
void NvdecHevcDecoder::Teardown() {
    const NvdecFunctions& nvdec = nvdec_.functions;
    const CudaDriverFunctions& cuda = cuda_.functions;
    if (parser_ != nullptr) {
        nvdec.cuvidDestroyVideoParser(parser_);
        parser_ = nullptr;
    }
    if (decoder_ != nullptr) {
        // The decoder is destroyed with its context current. The pop happens only if the push
        // succeeded, which keeps the thread's context stack balanced.
        const bool pushed = PushContext();
        nvdec.cuvidDestroyDecoder(decoder_);
        decoder_ = nullptr;
        if (pushed) {
            PopContext();
        }
    }
    if (context_lock_ != nullptr) {
        nvdec.cuvidCtxLockDestroy(context_lock_);
        context_lock_ = nullptr;
    }
    if (context_ != nullptr) {
        cuda.cuCtxDestroy_v2(context_);
        context_ = nullptr;
    }
    pending_.clear();
    decoded_.clear();
    callback_error_.clear();
    // The libraries close last, after the final call through their function tables.
    nvdec_.library.Unload();
    cuda_.library.Unload();
}

bool NvdecHevcDecoder::PushContext() {
    return context_ != nullptr && cuda_.functions.cuCtxPushCurrent_v2(context_) == CUDA_SUCCESS;
}

// Pops whatever context is current; callers pair it with a successful PushContext.
void NvdecHevcDecoder::PopContext() {
    CUcontext popped = nullptr;
    cuda_.functions.cuCtxPopCurrent_v2(&popped);
}

// Dropping pending inputs and queued frames means nothing from the broken stream is returned by a
// later call.
void NvdecHevcDecoder::MarkNeedsRebuild() {
    needs_rebuild_ = true;
    pending_.clear();
    decoded_.clear();
}

// Keeps only the first text of a Decode call and returns 0, which the callback passes straight
// back to the parser.
int NvdecHevcDecoder::FailCallback(std::string text) {
    // Every failing callback marks the call as failed, so that the caller rebuilds instead of
    // waiting for a picture that will never come.
    if (!callback_failed_) {
        callback_error_ = std::move(text);
    }
    callback_failed_ = true;
    return 0;
}

// Each call parses one complete access unit. The parser's callbacks create the decoder, decode,
// and copy pictures out, and their results are read right after cuvidParseVideoData returns.
H264DecodeResult NvdecHevcDecoder::Decode(std::span<const std::uint8_t> access_unit,
                                          bool /*keyframe*/, std::uint64_t timestamp, bool render,
                                          std::string* error) {
    if (parser_ == nullptr) {
        set_error(error, "NVIDIA HEVC decoder is not initialized");
        return make_decode_status(H264DecodeStatus::not_initialized);
    }
    if (needs_rebuild_) {
        set_error(error, "NVIDIA HEVC decoder must be rebuilt before the next keyframe");
        return make_decode_status(H264DecodeStatus::need_keyframe);
    }
    // payload_size is narrowed to tcu_ulong below, so units larger than 32 bits can count are
    // rejected.
    if (access_unit.empty() || access_unit.size() > 0xFFFFFFFFULL) {
        set_error(error, "NVIDIA HEVC decoder input is invalid");
        return make_decode_status(H264DecodeStatus::invalid_input);
    }
    // Per-call callback state is reset before parsing, so an earlier call's failure or discard
    // does not carry into this one.
    callback_failed_ = false;
    callback_error_.clear();
    chroma_discarded_ = false;
    // The timestamp and render flag are queued before parsing so OnDisplayPicture can match the
    // picture it maps back to this input.
    pending_.push_back(PendingInput{timestamp, render});

    CUVIDSOURCEDATAPACKET packet{};
    // Each packet is marked as a whole picture with a valid timestamp, so the parser does not wait
    // for the next unit to find the picture's end.
    packet.flags = CUVID_PKT_TIMESTAMP | CUVID_PKT_ENDOFPICTURE;
    packet.payload = access_unit.data();
    packet.payload_size = static_cast<tcu_ulong>(access_unit.size());
    packet.timestamp = static_cast<CUvideotimestamp>(timestamp);

    if (!PushContext()) {
        // The queued input is removed because it was never parsed.
        pending_.pop_back();
        MarkNeedsRebuild();
        set_error(error, "Activate CUDA context for NVDEC parser failed");
        return make_decode_status(H264DecodeStatus::failed);
    }
    const CUresult status = nvdec_.functions.cuvidParseVideoData(parser_, &packet);
    H264DecodeResult result;
    if (status != CUDA_SUCCESS || callback_failed_) {
        // Removes the first pending entry with this timestamp, unless the display callback has
        // already consumed it.
        const auto entry =
            std::find_if(pending_.begin(), pending_.end(),
                         [&](const PendingInput& input) { return input.timestamp == timestamp; });
        if (entry != pending_.end()) {
            pending_.erase(entry);
        }
        MarkNeedsRebuild();
        set_error(error, callback_failed_
                             ? callback_error_
                             : FormatCudaError(cuda_.functions, "Parse HEVC access unit with NVDEC",
                                               status));
        result = make_decode_status(H264DecodeStatus::failed);
    } else if (chroma_discarded_) {
        MarkNeedsRebuild();
        set_error(error, "NVDEC discarded an HEVC frame with an uninitialized chroma plane");
        result = make_decode_status(H264DecodeStatus::need_keyframe, true);
    } else if (!decoded_.empty()) {
        // Only the oldest decoded frame is returned per call; any others stay queued.
        result = decoded_result(std::move(decoded_.front()));
        decoded_.pop_front();
        set_error(error, "");
    } else {
        // No frame yet. The three callback counters in the text show how far the parser got.
        set_error(error,
                  "NVDEC is waiting for output (sequence=" + std::to_string(sequence_count_) +
                      ", decode=" + std::to_string(decode_count_) +
                      ", display=" + std::to_string(display_count_) + ")");
        result = make_decode_status(H264DecodeStatus::need_more_input, true);
    }
    // Balances the PushContext above on every path that reached the parse.
    PopContext();
    return result;
}

int CUDAAPI NvdecHevcDecoder::HandleSequence(void* user, CUVIDEOFORMAT* format) {
    // Each static trampoline casts user back to the object stored in pUserData by Initialize.
    return static_cast<NvdecHevcDecoder*>(user)->OnSequence(format);
}

int CUDAAPI NvdecHevcDecoder::HandleDecodePicture(void* user, CUVIDPICPARAMS* picture) {
    return static_cast<NvdecHevcDecoder*>(user)->OnDecodePicture(picture);
}

int CUDAAPI NvdecHevcDecoder::HandleDisplayPicture(void* user, CUVIDPARSERDISPINFO* display) {
    return static_cast<NvdecHevcDecoder*>(user)->OnDisplayPicture(display);
}

// Accepts only 8-bit 4:2:0 HEVC. The first sequence creates the decoder at the coded size, and
// later sequences are accepted only at that same size. Returns the surface count, at least 1, or 0
// through FailCallback.
int NvdecHevcDecoder::OnSequence(const CUVIDEOFORMAT* format) {
    ++sequence_count_;
    if (format == nullptr || format->codec != cudaVideoCodec_HEVC ||
        format->chroma_format != cudaVideoChromaFormat_420 || format->bit_depth_luma_minus8 != 0 ||
        format->bit_depth_chroma_minus8 != 0) {
        return FailCallback("NVDEC received an unsupported HEVC format");
    }
    if (!PushContext()) {
        return FailCallback("Activate CUDA context for NVDEC sequence failed");
    }
    const unsigned int surfaces = std::max<unsigned int>(format->min_num_decode_surfaces, 1);
    int answer = 0;
    std::string caps_text;
    if (!CheckNvdecHevcCaps(nvdec_.functions.cuvidGetDecoderCaps, format->coded_width,
                            format->coded_height, &caps_text)) {
        answer = FailCallback(caps_text);
    } else if (decoder_ != nullptr) {
        // A size change cannot be handled in place, so it fails and Decode marks the decoder for
        // rebuild.
        answer = (format->coded_width == coded_width_ && format->coded_height == coded_height_)
                     ? static_cast<int>(surfaces)
                     : FailCallback("NVDEC stream dimensions changed and require decoder rebuild");
    } else {
        CUVIDDECODECREATEINFO create{};
        create.ulWidth = format->coded_width;
        create.ulHeight = format->coded_height;
        create.ulNumDecodeSurfaces = surfaces;
        create.CodecType = format->codec;
        create.ChromaFormat = format->chroma_format;
        create.ulCreationFlags = prefer_cuvid_flag;
        create.bitDepthMinus8 = 0;
        create.ulIntraDecodeOnly = 0;
        create.ulMaxWidth = format->coded_width;
        create.ulMaxHeight = format->coded_height;
        create.display_area.left = static_cast<short>(format->display_area.left);
        create.display_area.top = static_cast<short>(format->display_area.top);
        create.display_area.right = static_cast<short>(format->display_area.right);
        create.display_area.bottom = static_cast<short>(format->display_area.bottom);
        create.OutputFormat = cudaVideoSurfaceFormat_NV12;
        create.DeinterlaceMode = cudaVideoDeinterlaceMode_Weave;
        // The decoder scales to the target size, so every mapped picture is target_width_ by
        // target_height_ whatever the coded size is.
        create.ulTargetWidth = target_width_;
        create.ulTargetHeight = target_height_;
        create.ulNumOutputSurfaces = 2;
        create.vidLock = context_lock_;
        const CUresult status = nvdec_.functions.cuvidCreateDecoder(&decoder_, &create);
        if (status != CUDA_SUCCESS || decoder_ == nullptr) {
            decoder_ = nullptr;
            answer =
                FailCallback(FormatCudaError(cuda_.functions, "Create HEVC NVDEC decoder", status));
        } else {
            coded_width_ = format->coded_width;
            coded_height_ = format->coded_height;
            // The chroma plane is read this many pitch rows after the start of the mapped surface,
            // which matches the target height the output is scaled to.
            chroma_row_offset_ = target_height_;
            answer = static_cast<int>(surfaces);
        }
    }
    PopContext();
    return answer;
}

int NvdecHevcDecoder::OnDecodePicture(CUVIDPICPARAMS* picture) {
    ++decode_count_;
    // Returning 1 after a successful submit lets parsing continue.
    if (decoder_ == nullptr || picture == nullptr) {
        return FailCallback("NVDEC picture callback ran before decoder initialization");
    }
    const CUresult status = nvdec_.functions.cuvidDecodePicture(decoder_, picture);
    if (status != CUDA_SUCCESS) {
        return FailCallback(
            FormatCudaError(cuda_.functions, "Decode HEVC picture with NVDEC", status));
    }
    return 1;
}

// Maps the finished surface and pairs it with a pending input by timestamp. When that input asks
// for rendering, it copies luma and chroma to host NV12 and converts to BGRA. Once the surface is
// mapped, it is always unmapped before any failure is reported.
int NvdecHevcDecoder::OnDisplayPicture(const CUVIDPARSERDISPINFO* display) {
    ++display_count_;
    if (decoder_ == nullptr || display == nullptr) {
        return FailCallback("NVDEC display callback is invalid");
    }
    CUVIDPROCPARAMS parameters{};
    parameters.progressive_frame = display->progressive_frame;
    parameters.top_field_first = display->top_field_first;
    parameters.second_field = display->repeat_first_field + 1;
    parameters.unpaired_field = display->repeat_first_field < 0 ? 1 : 0;
    unsigned long long surface = 0;
    unsigned int pitch = 0;
    CUresult status = nvdec_.functions.cuvidMapVideoFrame64(decoder_, display->picture_index,
                                                            &surface, &pitch, &parameters);
    if (status != CUDA_SUCCESS || surface == 0) {
        return FailCallback(FormatCudaError(cuda_.functions, "Map NVDEC output frame", status));
    }

    // Negative timestamps are clamped to 0.
    const std::uint64_t picture_time =
        display->timestamp < 0 ? 0 : static_cast<std::uint64_t>(display->timestamp);
    bool render = true;
    const auto entry =
        std::find_if(pending_.begin(), pending_.end(),
                     [&](const PendingInput& input) { return input.timestamp == picture_time; });
    // An exact timestamp match wins; otherwise the oldest pending input is taken. With nothing
    // pending, the picture renders by default.
    if (entry != pending_.end()) {
        render = entry->render;
        pending_.erase(entry);
    } else if (!pending_.empty()) {
        render = pending_.front().render;
        pending_.pop_front();
    }

    DecoderOutputImage image;
    image.width = target_width_;
    image.height = target_height_;
    // Four bytes per BGRA pixel. With render false no pixels are converted, but the image is still
    // queued.
    image.stride = target_width_ * 4;
    image.timestamp = picture_time;
    std::string failure;
    if (render) {
        if (!PushContext()) {
            failure = "Activate CUDA context for NVDEC output copy failed";
        } else {
            // The host buffer is tightly packed NV12: width*height luma bytes, then half as many
            // interleaved chroma bytes. For 1280x720 that is 921600 + 460800 = 1382400.
            const std::size_t luma_bytes = static_cast<std::size_t>(target_width_) * target_height_;
            std::vector<std::uint8_t> nv12(luma_bytes * 3 / 2);
            CUDA_MEMCPY2D copy{};
            copy.srcMemoryType = CU_MEMORYTYPE_DEVICE;
            copy.srcDevice = static_cast<CUdeviceptr>(surface);
            copy.srcPitch = pitch;
            copy.dstMemoryType = CU_MEMORYTYPE_HOST;
            copy.dstHost = nv12.data();
            // A destination pitch equal to the width strips the device pitch padding during the
            // copy.
            copy.dstPitch = target_width_;
            copy.WidthInBytes = target_width_;
            copy.Height = target_height_;
            status = cuda_.functions.cuMemcpy2D_v2(&copy);
            if (status == CUDA_SUCCESS) {
                // The second copy reuses the descriptor, moving the source to the chroma plane and
                // the destination past the luma bytes, with half the rows.
                copy.srcDevice = static_cast<CUdeviceptr>(
                    surface + static_cast<unsigned long long>(pitch) * chroma_row_offset_);
                copy.dstHost = nv12.data() + luma_bytes;
                copy.Height = target_height_ / 2;
                status = cuda_.functions.cuMemcpy2D_v2(&copy);
            }
            if (status != CUDA_SUCCESS) {
                failure = FormatCudaError(cuda_.functions, "Copy NVDEC NV12 output", status);
            } else if (NvdecChromaLooksUninitialized(nv12, target_width_, target_height_)) {
                chroma_discarded_ = true;
            } else {
                image.pixels = ConvertNv12ToBgra(nv12.data(), target_width_, target_height_,
                                                 target_width_, target_height_);
            }
            PopContext();
        }
    }
    // Unmapping happens whether or not the copy failed, and before any failure is reported.
    status = nvdec_.functions.cuvidUnmapVideoFrame64(decoder_, surface);
    if (!failure.empty()) {
        return FailCallback(failure);
    }
    if (status != CUDA_SUCCESS) {
        return FailCallback(FormatCudaError(cuda_.functions, "Unmap NVDEC output frame", status));
    }
    if (!chroma_discarded_) {
        decoded_.push_back(std::move(image));
    }
    return 1;
}

HevcHardwareDecoderBackend::HevcHardwareDecoderBackend(std::uint32_t width, std::uint32_t height,
                                                       NvdecDecoderFactory nvdec_factory,
                                                       DecoderTransformOpener fallback_opener)
    : width_(width),
      height_(height),
      nvdec_factory_(nvdec_factory ? std::move(nvdec_factory)
                                   : NvdecDecoderFactory(&NvdecHevcDecoder::Create)),
      fallback_opener_(std::move(fallback_opener)) {}

HevcHardwareDecoderBackend::~HevcHardwareDecoderBackend() {
    fallback_.reset();
    nvdec_.reset();
}

bool HevcHardwareDecoderBackend::Initialize(std::string* error) {
    std::string nvdec_error;
    // NVDEC is tried first. Its error text is used only in the combined message if the fallback
    // also fails.
    nvdec_ = nvdec_factory_(width_, height_, &nvdec_error);
    if (nvdec_) {
        return true;
    }
    fallback_ = std::make_unique<MediaFoundationH264DecoderBackend>(
        protocol::VideoCodec::hevc, width_, height_, fallback_opener_);
    std::string fallback_error;
    if (fallback_->Initialize(&fallback_error)) {
        return true;
    }
    // A failed fallback is dropped, so Decode reports not_initialized instead of calling into it.
    fallback_.reset();
    set_error(error,
              "HEVC hardware decoder unavailable (NVIDIA: " + text_or_unavailable(nvdec_error) +
                  "; Media Foundation: " + text_or_unavailable(fallback_error) + ")");
    return false;
}

H264DecodeResult HevcHardwareDecoderBackend::Decode(std::span<const std::uint8_t> access_unit,
                                                    bool keyframe, std::uint64_t timestamp,
                                                    bool render, std::string* error) {
    // After Initialize at most one backend is set, so NVDEC wins only by being tried first.
    if (nvdec_) {
        return nvdec_->Decode(access_unit, keyframe, timestamp, render, error);
    }
    if (fallback_) {
        return fallback_->Decode(access_unit, keyframe, timestamp, render, error);
    }
    set_error(error, "HEVC hardware decoder is not initialized");
    return make_decode_status(H264DecodeStatus::not_initialized);
}

}  // namespace brenmarlow::client
