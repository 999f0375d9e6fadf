/*
 * Works out which H.264 and HEVC encoders and decoders this machine can open, and packs the
 * findings into a short text summary. ComputeNvidiaCodecProbe loads the NVENC, CUDA and NVDEC
 * libraries and tries each codec in its own block. ComputeVideoCodecProbe takes those results
 * through seams and asks the other backends for HEVC only when NVIDIA lacked it. The public probes
 * keep their results in function-local statics, so each runs once per process.
 */
#include "client/encode/codec_probe.h"

#include "media/decoder_probe.h"
#include "media/nvidia_hevc_decoder.h"
#include "client/encode/nvenc_hevc_encoder.h"
#include "client/encode/video_encoder.h"

namespace brenmarlow::client {

using protocol::VideoCodec;

// Keeps only printable ASCII, replacing other bytes with '?', and cuts at limit bytes; an empty
// result, including one from a limit of 0, becomes "unavailable".
std::string SanitizeProbeText(std::string_view text, std::size_t limit) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        out.push_back(byte >= 32 && byte <= 126 ? static_cast<char>(byte) : '?');
    }
    return out.empty() ? "unavailable" : out;
}

// Unknown or empty names fall back to H.264.
VideoCodec VideoCodecFromName(std::string_view name) {
    if (name == "jpeg") return VideoCodec::jpeg;
    if (name == "hevc" || name == "h265" || name == "h.265") return VideoCodec::hevc;
    return VideoCodec::h264;
}

// Opening a session is the test; the session is closed at once, and on failure OpenSession fills
// in the error text.
bool ProbeNvencOnDevice(const NV_ENCODE_API_FUNCTION_LIST& functions, void* device,
                        std::string* error) {
    void* session = nullptr;
    if (!NvencHevcEncoder::OpenSession(functions, device, &session, error)) return false;
    functions.nvEncDestroyEncoder(session);
    return true;
}

NvidiaCodecProbeResult ComputeNvidiaCodecProbe() {
    NvidiaCodecProbeResult result;
    try {
        {
            // Each probe sits in its own block, so its libraries and contexts are released before
            // the next probe starts.
            NvencApi nvenc;
            std::string text;
            if (nvenc.Load(&text)) {
                CudaDriverApi cuda;
                if (cuda.Load(&text)) {
                    CUcontext chosen = nullptr;
                    result.nvenc_hevc = ForEachNvidiaProbeAdapter(
                        cuda.functions,
                        [&nvenc](CUcontext context, std::string* error) {
                            return ProbeNvencOnDevice(nvenc.functions, context, error);
                        },
                        &chosen, &text);
                    // A context left in chosen by the adapter walk is destroyed once the answer is
                    // known.
                    if (chosen != nullptr) cuda.functions.cuCtxDestroy_v2(chosen);
                }
            }
            // "ok" on success, else whatever error text the loaders or the adapter walk wrote,
            // else a fixed message.
            result.nvenc_status = result.nvenc_hevc ? "ok"
                                  : text.empty()    ? "No NVIDIA HEVC NVENC device is available"
                                                    : text;
        }
        {
            std::string text;
            CudaDriverApi cuda;
            NvdecApi nvdec;
            if (cuda.Load(&text) && nvdec.Load(&text)) {
                auto context =
                    CreateCudaDecodeContext(cuda.functions, nvdec.functions, 1920, 1080, &text);
                if (context) {
                    result.nvdec_hevc = true;
                    cuda.functions.cuCtxDestroy_v2(context->context);
                }
            }
            // NVDEC's library goes before CUDA's: members end in reverse order.
            result.nvdec_status = result.nvdec_hevc ? "ok"
                                  : text.empty()    ? "No NVIDIA HEVC NVDEC device is available"
                                                    : text;
        }
    } catch (...) {
        // Any exception replaces partial findings with a failure result that carries the same
        // message twice.
        result = {false, false, "NVIDIA codec probe raised an exception",
                  "NVIDIA codec probe raised an exception"};
    }
    return result;
}

VideoCodecProbeSeams DefaultVideoCodecProbeSeams() {
    VideoCodecProbeSeams seams;
    // Goes through the cached NVIDIA probe, so the combined probe does not load the drivers a
    // second time.
    seams.nvidia = [] { return ProbeNvidiaCodecs(); };
    // Success means Create returned an encoder for a small test stream; the encoder is discarded
    // at once.
    seams.encoder_opens = [](VideoCodec codec) {
        // NVENC has had its own probe; the rest of the order decides.
        EncoderBackendOrder order = DefaultEncoderBackendOrder();
        order.nvidia_hevc = nullptr;
        return MediaFoundationH264Encoder::Create(codec, {64, 64, 30, 500, 1000}, order, nullptr) !=
               nullptr;
    };
    seams.decoder_opens = decoder_opens;
    return seams;
}

VideoCodecProbeResult ComputeVideoCodecProbe(const VideoCodecProbeSeams& seams) {
    VideoCodecProbeResult result;
    NvidiaCodecProbeResult nvidia;
    try {
        nvidia = seams.nvidia();
        // NVIDIA results come first; H.264 encode and decode are always asked of the other
        // backends, HEVC only when NVIDIA lacked it.
        result.hevc_encode = nvidia.nvenc_hevc;
        result.hevc_decode = nvidia.nvdec_hevc;
        result.h264_encode = seams.encoder_opens(VideoCodec::h264);
        const auto decodes = [&seams](VideoCodec codec) {
            // Each codec is tried at the size decoder_probe_size gives for it.
            const DecoderProbeSize size = decoder_probe_size(codec);
            return seams.decoder_opens(codec, size.width, size.height);
        };
        result.h264_decode = decodes(VideoCodec::h264);
        if (!result.hevc_encode) result.hevc_encode = seams.encoder_opens(VideoCodec::hevc);
        if (!result.hevc_decode)
            result.hevc_decode = decodes(VideoCodec::hevc);
    } catch (...) {
        // A probe never fails its caller; what was found so far stands.
    }
    const auto flag = [](bool value) { return value ? "1" : "0"; };
    // With everything found and both NVIDIA parts reporting ok, this reads
    // h264e=1,h264d=1,hevce=1,hevcd=1;mf=ok;nvenc=ok;nvdec=ok. Each NVIDIA status is capped at 180
    // characters and the whole text at 480.
    const std::string text =
        std::string("h264e=") + flag(result.h264_encode) + ",h264d=" + flag(result.h264_decode) +
        ",hevce=" + flag(result.hevc_encode) + ",hevcd=" + flag(result.hevc_decode) +
        ";mf=ok;nvenc=" + SanitizeProbeText(nvidia.nvenc_status, 180) +
        ";nvdec=" + SanitizeProbeText(nvidia.nvdec_status, 180);
    result.text = SanitizeProbeText(text, 480);
    return result;
}

const NvidiaCodecProbeResult& ProbeNvidiaCodecs() {
    // Initialised on the first call and kept for the process; C++ runs that initialisation once
    // even with concurrent callers.
    static const NvidiaCodecProbeResult result = ComputeNvidiaCodecProbe();
    return result;
}

const VideoCodecProbeResult& ProbeVideoCodecSupport() {
    // Built once with the default seams, so later changes to the machine are not seen until the
    // process restarts.
    static const VideoCodecProbeResult result =
        ComputeVideoCodecProbe(DefaultVideoCodecProbeSeams());
    return result;
}

}  // namespace brenmarlow::client
