/*
 * Encodes NV12 pictures to HEVC with NVENC in synchronous mode on a CUDA context and turns its
 * output into access units. Create loads the NVENC and CUDA libraries and tries each CUDA device
 * in turn. Initialize opens a session, checks it offers HEVC with NV12 input, configures it from a
 * low-latency preset and creates buffer_count pairs of input and bitstream buffers. Encode
 * converts a frame into a free input buffer and submits it; submitted_ queues buffer indices in
 * submission order, and LockOutput collects only from its front, so outputs leave in order with
 * their frame's timestamp. Reset destroys buffers before the session and runs before each
 * Initialize and in the destructor, ahead of destroying the owned context.
 */
#include "client/encode/nvenc_hevc_encoder.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavutil/error.h>
}

namespace brenmarlow::client {

namespace {

bool same_guid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

}  // namespace

void ApplyNvencHevcConfiguration(NV_ENC_CONFIG& config, const H264EncoderOptions& options) {
    // One GOP length sets both gopLength and idrPeriod, so the IDR period equals the GOP.
    const std::uint32_t gop = EncoderGopLength(options.keyframe_interval_ms, options.fps);
    config.profileGUID = NV_ENC_HEVC_PROFILE_MAIN_GUID;
    config.gopLength = gop;
    // Every picture after the first is a P picture and there are no B pictures, which with
    // zeroReorderDelay keeps output in input order.
    config.frameIntervalP = 1;
    NV_ENC_RC_PARAMS& rc = config.rcParams;
    rc.rateControlMode = NV_ENC_PARAMS_RC_VBR;
    // Converts kbps to bit/s, saturating at the 32-bit maximum: 4294967 x 1000 = 4294967000 still
    // fits, and anything higher becomes 4294967295.
    rc.averageBitRate =
        options.bitrate_kbps <= 4294967U ? options.bitrate_kbps * 1000U : 4294967295U;
    // The peak is twice the average unless doubling would wrap. At 8000 kbps the average is
    // 8000000, the peak 16000000, the VBV buffer 4000000 (a quarter second at peak) and the
    // initial delay 2000000 bits.
    rc.maxBitRate = rc.averageBitRate <= 2147483647U ? rc.averageBitRate * 2U : 4294967295U;
    rc.vbvBufferSize = rc.maxBitRate / 4;
    rc.vbvInitialDelay = rc.averageBitRate / 4;
    rc.enableMaxQP = 1;
    rc.enableAQ = 1;
    rc.aqStrength = 4;
    rc.zeroReorderDelay = 1;
    rc.enableLookahead = 0;
    rc.lookaheadDepth = 0;
    rc.maxQP.qpInterP = 32;
    rc.maxQP.qpInterB = 32;
    rc.maxQP.qpIntra = 30;
    NV_ENC_CONFIG_HEVC& hevc = config.encodeCodecConfig.hevcConfig;
    hevc.outputAUD = 1;
    hevc.repeatSPSPPS = 1;
    // Chroma format 1 at bit depth 8 is 8-bit 4:2:0, matching the NV12 input buffers.
    hevc.chromaFormatIDC = 1;
    hevc.pixelBitDepthMinus8 = 0;
    hevc.idrPeriod = gop;
}

bool ForEachNvidiaProbeAdapter(const CudaDriverFunctions& cuda,
                               const std::function<bool(CUcontext, std::string*)>& action,
                               CUcontext* chosen, std::string* error) {
    std::string text;
    int count = 0;
    // A failed count ends the probe at once with the CUDA error; a count of zero falls through to
    // the "no device" text.
    const CUresult counted = cuda.cuDeviceGetCount(&count);
    if (counted != CUDA_SUCCESS) {
        set_encode_error(error, FormatCudaError(cuda,
                                                "Enumerate CUDA devices for NVIDIA adapter "
                                                "enumeration",
                                                counted));
        return false;
    }
    std::string creation_text;
    bool tried = false;
    for (int ordinal = 0; ordinal < count; ++ordinal) {
        CUdevice device = 0;
        if (cuda.cuDeviceGet(&device, ordinal) != CUDA_SUCCESS) continue;  // unreadable: skipped
        tried = true;
        CUcontext context = nullptr;
        const CUresult created = cuda.cuCtxCreate_v2(&context, 0, device);
        if (created != CUDA_SUCCESS) {
            creation_text = FormatCudaError(cuda, "Create CUDA context for NVIDIA probe", created);
            continue;
        }
        // cuCtxCreate leaves the new context current on this thread. Popping it restores the
        // thread, and the action gets a context that is not current.
        CUcontext popped = nullptr;
        cuda.cuCtxPopCurrent_v2(&popped);
        // On success the context goes out through *chosen and is not destroyed; the caller owns it
        // from then on. A context whose action failed is destroyed before the next device.
        if (action(context, &text)) {
            *chosen = context;
            return true;
        }
        cuda.cuCtxDestroy_v2(context);
    }
    // The action's own failure text wins. Otherwise the last context-creation failure is used, and
    // failing that, the text says whether any device was readable at all.
    if (text.empty()) {
        text = !creation_text.empty() ? creation_text
               : tried                ? "No usable CUDA context completed the NVIDIA probe"
                                      : "No CUDA device is available for the NVIDIA probe";
    }
    set_encode_error(error, text);
    return false;
}

std::unique_ptr<NvencHevcEncoder> NvencHevcEncoder::Create(const H264EncoderOptions& options,
                                                           std::string* error) {
    std::unique_ptr<NvencHevcEncoder> encoder(new NvencHevcEncoder(options));
    if (!encoder->api_.Load(error)) return nullptr;
    if (!encoder->cuda_.Load(error)) return nullptr;
    std::string text;
    // A raw pointer is captured because the unique_ptr outlives the probe. When Initialize fails
    // on one device it leaves no session behind, so the next device starts clean.
    NvencHevcEncoder* self = encoder.get();
    CUcontext chosen = nullptr;
    const bool found = ForEachNvidiaProbeAdapter(
        encoder->cuda_.functions,
        [self](CUcontext context, std::string* action_error) {
            return self->Initialize(context, action_error);
        },
        &chosen, &text);
    if (!found) {
        set_encode_error(error, text.empty() ? "No NVIDIA HEVC NVENC device is available" : text);
        return nullptr;
    }
    // Stored only after success, so the destructor destroys exactly the context the session runs
    // on.
    encoder->owned_context_ = chosen;
    return encoder;
}

std::unique_ptr<NvencHevcEncoder> NvencHevcEncoder::CreateWithFunctions(
    const NV_ENCODE_API_FUNCTION_LIST& functions, void* device, const H264EncoderOptions& options,
    std::string* error) {
    std::unique_ptr<NvencHevcEncoder> encoder(new NvencHevcEncoder(options));
    // Uses the given table and device as they are: no library is loaded and no context is owned,
    // so the destructor frees only the session.
    encoder->api_.functions = functions;
    if (!encoder->Initialize(device, error)) return nullptr;
    return encoder;
}

NvencHevcEncoder::~NvencHevcEncoder() {
    // The session and its buffers go first, while the context they were created on still exists.
    Reset();
    if (owned_context_ != nullptr && cuda_.functions.cuCtxDestroy_v2 != nullptr) {
        cuda_.functions.cuCtxDestroy_v2(owned_context_);
    }
}

bool NvencHevcEncoder::OpenSession(const NV_ENCODE_API_FUNCTION_LIST& functions, void* device,
                                   void** session, std::string* error) {
    *session = nullptr;
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS params{};
    params.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
    params.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
    params.device = device;
    params.apiVersion = NVENCAPI_VERSION;
    NVENCSTATUS status = functions.nvEncOpenEncodeSessionEx(&params, session);
    if (status != NV_ENC_SUCCESS) {
        *session = nullptr;
        set_encode_error(error,
                         FormatNvencError(functions, "Open NVENC CUDA session", status, nullptr));
        return false;
    }
    // Once the session exists, every later failure must destroy it again; this helper does that
    // before recording the text.
    const auto fail = [&](std::string text) {
        functions.nvEncDestroyEncoder(*session);
        *session = nullptr;
        set_encode_error(error, std::move(text));
        return false;
    };
    std::uint32_t count = 0;
    status = functions.nvEncGetEncodeGUIDCount(*session, &count);
    if (status != NV_ENC_SUCCESS || count == 0) {
        return fail(FormatNvencError(functions, "Enumerate NVENC codecs", status, *session));
    }
    std::vector<GUID> codecs(count);
    std::uint32_t returned = 0;
    status = functions.nvEncGetEncodeGUIDs(*session, codecs.data(), count, &returned);
    bool hevc = false;
    // Both bounds guard the scan: a failed call reads nothing, and a returned count above the
    // buffer size is cut to that size.
    for (std::uint32_t i = 0; status == NV_ENC_SUCCESS && i < returned && i < count; ++i) {
        hevc = hevc || same_guid(codecs[i], NV_ENC_CODEC_HEVC_GUID);
    }
    if (!hevc) return fail("NVIDIA GPU does not expose HEVC NVENC");
    count = 0;
    status = functions.nvEncGetInputFormatCount(*session, NV_ENC_CODEC_HEVC_GUID, &count);
    if (status != NV_ENC_SUCCESS || count == 0) {
        return fail(FormatNvencError(functions, "Enumerate NVENC input formats", status, *session));
    }
    std::vector<NV_ENC_BUFFER_FORMAT> formats(count);
    returned = 0;
    status = functions.nvEncGetInputFormats(*session, NV_ENC_CODEC_HEVC_GUID, formats.data(), count,
                                            &returned);
    bool nv12 = false;
    for (std::uint32_t i = 0; status == NV_ENC_SUCCESS && i < returned && i < count; ++i) {
        nv12 = nv12 || formats[i] == NV_ENC_BUFFER_FORMAT_NV12;
    }
    if (!nv12) return fail("NVIDIA HEVC NVENC does not accept NV12 input");
    return true;
}

bool NvencHevcEncoder::Initialize(void* device, std::string* error) {
    // Resetting first makes Initialize repeatable on the same object, as the per-device probe
    // needs.
    Reset();
    if (!OpenSession(api_.functions, device, &session_, error)) return false;
    // A failure after the session opened resets again, destroying the session and any buffers made
    // so far.
    if (!Configure(error) || !CreateBuffers(error)) {
        Reset();
        return false;
    }
    return true;
}

bool NvencHevcEncoder::Configure(std::string* error) {
    const auto& f = api_.functions;
    NV_ENC_PRESET_CONFIG preset{};
    preset.version = NV_ENC_PRESET_CONFIG_VER;
    preset.presetCfg.version = NV_ENC_CONFIG_VER;
    NVENCSTATUS status = NV_ENC_ERR_UNIMPLEMENTED;
    // The Ex call takes the ultra-low-latency tuning. When it is absent or fails, the plain preset
    // call is tried on a freshly cleared block, and configuration stops only if both fail.
    if (f.nvEncGetEncodePresetConfigEx != nullptr) {
        status =
            f.nvEncGetEncodePresetConfigEx(session_, NV_ENC_CODEC_HEVC_GUID, NV_ENC_PRESET_P3_GUID,
                                           NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY, &preset);
    }
    if (status != NV_ENC_SUCCESS) {
        preset = {};
        preset.version = NV_ENC_PRESET_CONFIG_VER;
        preset.presetCfg.version = NV_ENC_CONFIG_VER;
        status = f.nvEncGetEncodePresetConfig != nullptr
                     ? f.nvEncGetEncodePresetConfig(session_, NV_ENC_CODEC_HEVC_GUID,
                                                    NV_ENC_PRESET_P3_GUID, &preset)
                     : NV_ENC_ERR_UNIMPLEMENTED;
    }
    if (status != NV_ENC_SUCCESS) {
        set_encode_error(error,
                         FormatNvencError(f, "Load NVENC low-latency preset", status, session_));
        return false;
    }
    // The preset's config is kept in a member because initialize_params_ points at it. Its version
    // is set again, then the fixed settings override the preset's.
    config_ = preset.presetCfg;
    config_.version = NV_ENC_CONFIG_VER;
    ApplyNvencHevcConfiguration(config_, options_);

    initialize_params_ = {};
    initialize_params_.version = NV_ENC_INITIALIZE_PARAMS_VER;
    initialize_params_.encodeGUID = NV_ENC_CODEC_HEVC_GUID;
    initialize_params_.presetGUID = NV_ENC_PRESET_P3_GUID;
    initialize_params_.encodeWidth = options_.width;
    initialize_params_.encodeHeight = options_.height;
    initialize_params_.darWidth = options_.width;
    initialize_params_.darHeight = options_.height;
    initialize_params_.frameRateNum = options_.fps;
    initialize_params_.frameRateDen = 1;
    // Synchronous mode: LockOutput without doNotWait blocks until the picture is done. enablePTD
    // lets the encoder choose picture types, while Encode forces IDR per picture.
    initialize_params_.enableEncodeAsync = 0;
    initialize_params_.enablePTD = 1;
    initialize_params_.encodeConfig = &config_;
    initialize_params_.maxEncodeWidth = options_.width;
    initialize_params_.maxEncodeHeight = options_.height;
    initialize_params_.tuningInfo = NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY;
    status = f.nvEncInitializeEncoder(session_, &initialize_params_);
    if (status != NV_ENC_SUCCESS) {
        set_encode_error(error, FormatNvencError(f, "Initialize HEVC NVENC", status, session_));
        return false;
    }
    return true;
}

bool NvencHevcEncoder::CreateBuffers(std::string* error) {
    const auto& f = api_.functions;
    // Handles start null. If a creation fails partway, the Reset in Initialize destroys the pairs
    // made so far and skips the null handles.
    buffers_.assign(buffer_count, NvencBuffer{});
    for (NvencBuffer& buffer : buffers_) {
        NV_ENC_CREATE_INPUT_BUFFER input{};
        input.version = NV_ENC_CREATE_INPUT_BUFFER_VER;
        input.width = options_.width;
        input.height = options_.height;
        input.bufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
        NVENCSTATUS status = f.nvEncCreateInputBuffer(session_, &input);
        if (status != NV_ENC_SUCCESS) {
            set_encode_error(
                error, FormatNvencError(f, "Create NVENC NV12 input buffer", status, session_));
            return false;
        }
        buffer.input = input.inputBuffer;
        NV_ENC_CREATE_BITSTREAM_BUFFER bitstream{};
        bitstream.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
        status = f.nvEncCreateBitstreamBuffer(session_, &bitstream);
        if (status != NV_ENC_SUCCESS) {
            set_encode_error(
                error, FormatNvencError(f, "Create NVENC bitstream buffer", status, session_));
            return false;
        }
        buffer.bitstream = bitstream.bitstreamBuffer;
    }
    return true;
}

void NvencHevcEncoder::Reset() {
    const auto& f = api_.functions;
    // Without a session there is nothing to destroy through it; submitted_ and buffers_ are
    // cleared either way, dropping outputs never collected.
    if (session_ != nullptr) {
        for (NvencBuffer& buffer : buffers_) {
            if (buffer.bitstream != nullptr)
                f.nvEncDestroyBitstreamBuffer(session_, buffer.bitstream);
            if (buffer.input != nullptr) f.nvEncDestroyInputBuffer(session_, buffer.input);
        }
        f.nvEncDestroyEncoder(session_);
        session_ = nullptr;
    }
    submitted_.clear();
    buffers_.clear();
}

H264EncodeResult NvencHevcEncoder::Encode(const Nv12SampleMaker& make_sample,
                                          std::uint64_t timestamp_ms, bool keyframe,
                                          std::string* error) {
    if (session_ == nullptr) {
        set_encode_error(error, "H.264 encoder is not initialized");
        return make_encode_status(H264EncodeStatus::not_initialized);
    }
    // Picks the first buffer not busy; index == size means every buffer is waiting for its output.
    std::size_t index = buffers_.size();
    for (std::size_t i = 0; i < buffers_.size(); ++i) {
        if (!buffers_[i].busy) {
            index = i;
            break;
        }
    }
    // With all buffers busy, the oldest output is collected without waiting. input_accepted stays
    // false, so the caller offers the same frame again.
    if (index == buffers_.size())
        return LockOutput(true, error);  // the frame stays with the caller
    const auto& f = api_.functions;
    NvencBuffer& buffer = buffers_[index];

    NV_ENC_LOCK_INPUT_BUFFER lock{};
    lock.version = NV_ENC_LOCK_INPUT_BUFFER_VER;
    lock.inputBuffer = buffer.input;
    NVENCSTATUS status = f.nvEncLockInputBuffer(session_, &lock);
    if (status != NV_ENC_SUCCESS) {
        set_encode_error(error, FormatNvencError(f, "Lock NVENC input buffer", status, session_));
        return make_encode_status(H264EncodeStatus::failed);
    }
    auto* luma = static_cast<std::uint8_t*>(lock.bufferDataPtr);
    const auto pitch = static_cast<std::int32_t>(lock.pitch);
    // The converter writes straight into the locked buffer: luma at the lock's pitch, and
    // interleaved chroma right after height rows of that pitch. At pitch 2048 and 1080 rows,
    // chroma starts 2211840 bytes in.
    const int converted = make_sample(
        {luma, pitch, luma + static_cast<std::size_t>(lock.pitch) * options_.height, pitch},
        nullptr);
    // The buffer is unlocked before the result is checked, so a failed conversion never leaves it
    // locked; it also stays free for the next frame.
    f.nvEncUnlockInputBuffer(session_, buffer.input);
    // AVERROR(EINVAL) is the converter's answer for a frame of the wrong shape, so it maps to
    // invalid_input rather than failed.
    if (converted == AVERROR(EINVAL)) {
        set_encode_error(error, "BGRA frame does not match NVIDIA HEVC encoder input shape");
        return make_encode_status(H264EncodeStatus::invalid_input);
    }
    if (converted < 0) {
        set_encode_error(error, "NVENC BGRA-to-NV12 conversion failed");
        return make_encode_status(H264EncodeStatus::failed);
    }

    NV_ENC_PIC_PARAMS picture{};
    picture.version = NV_ENC_PIC_PARAMS_VER;
    picture.inputWidth = options_.width;
    picture.inputHeight = options_.height;
    picture.inputPitch = lock.pitch;
    picture.inputTimeStamp = timestamp_ms;
    picture.inputBuffer = buffer.input;
    picture.outputBitstream = buffer.bitstream;
    picture.bufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
    picture.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    // A keyframe request forces an IDR picture that carries its parameter sets.
    picture.encodePicFlags =
        keyframe
            ? static_cast<std::uint32_t>(NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS)
            : 0U;
    status = f.nvEncEncodePicture(session_, &picture);
    // NEED_MORE_INPUT is not a failure: the picture was taken, and its output comes later.
    if (status != NV_ENC_SUCCESS && status != NV_ENC_ERR_NEED_MORE_INPUT) {
        set_encode_error(error,
                         FormatNvencError(f, "Encode HEVC frame with NVENC", status, session_));
        H264EncodeResult result = make_encode_status(H264EncodeStatus::failed);
        result.keyframe_request_applied = keyframe;
        return result;
    }
    // The buffer is marked busy and queued only after a successful submit, so a failed submit
    // leaves it free.
    buffer.timestamp_ms = timestamp_ms;
    buffer.busy = true;
    submitted_.push_back(index);
    // Otherwise the oldest queued buffer is collected, waiting for it; with earlier outputs still
    // queued, that is an earlier frame's output.
    H264EncodeResult result = status == NV_ENC_ERR_NEED_MORE_INPUT
                                  ? make_encode_status(H264EncodeStatus::need_more_input)
                                  : LockOutput(false, error);
    result.input_accepted = true;
    result.keyframe_request_applied = keyframe;
    return result;
}

H264EncodeResult NvencHevcEncoder::LockOutput(bool do_not_wait, std::string* error) {
    if (submitted_.empty()) return make_encode_status(H264EncodeStatus::need_more_input);
    const auto& f = api_.functions;
    NvencBuffer& buffer = buffers_[submitted_.front()];
    NV_ENC_LOCK_BITSTREAM lock{};
    lock.version = NV_ENC_LOCK_BITSTREAM_VER;
    // doNotWait is set only when Encode found no free buffer, so a full queue is polled instead of
    // blocking.
    lock.doNotWait = do_not_wait ? 1U : 0U;
    lock.outputBitstream = buffer.bitstream;
    const NVENCSTATUS status = f.nvEncLockBitstream(session_, &lock);
    // Output not ready: the buffer stays busy and at the front for a later call.
    if (status == NV_ENC_ERR_LOCK_BUSY || status == NV_ENC_ERR_NEED_MORE_INPUT) {
        return make_encode_status(H264EncodeStatus::need_more_input);
    }
    if (status != NV_ENC_SUCCESS) {
        set_encode_error(error, FormatNvencError(f, "Lock NVENC bitstream", status, session_));
        return make_encode_status(H264EncodeStatus::failed);
    }
    const auto* data = static_cast<const std::uint8_t*>(lock.bitstreamBufferPtr);
    // The bytes are copied before unlocking, since the pointer is only valid while the bitstream
    // is locked; a null pointer yields no bytes.
    std::vector<std::uint8_t> bytes(data, data + (data != nullptr ? lock.bitstreamSizeInBytes : 0));
    const bool idr_mark = lock.pictureType == NV_ENC_PIC_TYPE_IDR;
    f.nvEncUnlockBitstream(session_, buffer.bitstream);
    // The buffer is freed and dequeued before the checks below, so an empty or unparsable output
    // does not keep it busy. The buffer reference stays valid for the timestamp read at the end.
    buffer.busy = false;
    submitted_.pop_front();
    if (bytes.empty()) {
        set_encode_error(error, "NVENC produced an empty HEVC access unit");
        return make_encode_status(H264EncodeStatus::failed);
    }
    H264EncodeResult result = make_encode_status(H264EncodeStatus::encoded);
    // Only an IDR mark counts; an I picture without a random-access NAL unit is a delta frame.
    result.frame.keyframe = IsHevcKeyframe(idr_mark, bytes);
    // A parse error becomes a failed result instead of an exception leaving Encode.
    try {
        result.frame.bytes =
            ParseHevcRecoveryAccessUnit(parameter_sets_, bytes, result.frame.keyframe);
    } catch (const std::exception& failure) {
        set_encode_error(error,
                         std::string("NVENC HEVC output is not recoverable: ") + failure.what());
        return make_encode_status(H264EncodeStatus::failed);
    }
    result.frame.codec = protocol::VideoCodec::hevc;
    result.frame.unit_count = 1;
    // The timestamp recorded at submit ties this output to its frame.
    result.frame.timestamp_ms = buffer.timestamp_ms;
    return result;
}

}  // namespace brenmarlow::client
