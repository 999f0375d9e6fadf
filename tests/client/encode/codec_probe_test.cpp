/*
 * Tests the video codec probe: cleaning probe texts, mapping codec names, assembling the probe
 * result from replaceable seams for the NVIDIA, encoder and decoder checks, and the real probe on
 * this machine. The seams test shows how NVIDIA answers combine with the encoder and decoder
 * checks into flags and a text. The real probe is expected to report software H.264 only, to
 * return the same cached object on every call, and to drive the codec list returned by
 * decodable_video_codecs.
 */
#include "client/encode/codec_probe.h"

#include <gtest/gtest.h>

#include "media/decoder_probe.h"

namespace brenmarlow::client {
namespace {

using protocol::VideoCodec;

TEST(CodecProbe, SanitizedTexts) {
    EXPECT_EQ(SanitizeProbeText("ok", 180), "ok");
    EXPECT_EQ(SanitizeProbeText("", 180), "unavailable");
    EXPECT_EQ(SanitizeProbeText("line\nbreak\x7f\xc3\xa9", 180), "line?break???");
    // Longer text is cut to the given limit, here 180 characters.
    EXPECT_EQ(SanitizeProbeText(std::string(300, 'a'), 180), std::string(180, 'a'));
}

TEST(CodecProbe, CodecNamesAreExactAndLowerCase) {
    // Only exact lower-case names match; any other name, including an empty one, falls back to
    // h264.
    const std::pair<const char*, VideoCodec> cases[] = {
        {"jpeg", VideoCodec::jpeg},  {"hevc", VideoCodec::hevc}, {"h265", VideoCodec::hevc},
        {"h.265", VideoCodec::hevc}, {"HEVC", VideoCodec::h264}, {"H265", VideoCodec::h264},
        {"JPEG", VideoCodec::h264},  {"h264", VideoCodec::h264}, {"", VideoCodec::h264}};
    for (const auto& [name, codec] : cases) EXPECT_EQ(VideoCodecFromName(name), codec) << name;
}

TEST(CodecProbe, FlagsAndTextFromTheSeams) {
    std::vector<std::string> asked;
    VideoCodecProbeSeams seams;
    // The encoder seam accepts only H.264 and every decoder check fails, so hevce=1 can come only
    // from the NVIDIA result's first flag.
    seams.nvidia = [] { return NvidiaCodecProbeResult{true, false, "ok", "NVDEC says\r\nno"}; };
    seams.encoder_opens = [&asked](VideoCodec codec) {
        asked.push_back(std::string("encode ") + protocol::video_codec_name(codec).data());
        return codec == VideoCodec::h264;
    };
    seams.decoder_opens = [&asked](VideoCodec codec, std::uint32_t width, std::uint32_t) {
        asked.push_back(std::string("decode ") + protocol::video_codec_name(codec).data() + " " +
                        std::to_string(width));
        return false;
    };
    const auto result = ComputeVideoCodecProbe(seams);
    EXPECT_EQ(result.text, "h264e=1,h264d=0,hevce=1,hevcd=0;mf=ok;nvenc=ok;nvdec=NVDEC says??no");
    // NVENC answered for HEVC encoding, so only the decoders were tried for HEVC.
    EXPECT_EQ(asked,
              (std::vector<std::string>{"encode h264", "decode h264 64", "decode hevc 1280"}));

    seams.nvidia = [] {
        return NvidiaCodecProbeResult{false, false, std::string(400, 'x'), std::string(400, 'y')};
    };
    const auto long_text = ComputeVideoCodecProbe(seams).text;
    // Each NVIDIA text is cut to 180 characters and the whole text stays within 480.
    EXPECT_LE(long_text.size(), 480U);
    EXPECT_NE(long_text.find(";nvenc=" + std::string(180, 'x') + ";nvdec=y"), std::string::npos);
}

TEST(CodecProbe, ThisMachineEncodesH264InSoftwareOnly) {
    const auto& probe = ProbeVideoCodecSupport();
    EXPECT_TRUE(probe.h264_encode);
    EXPECT_TRUE(probe.h264_decode);
    EXPECT_FALSE(probe.hevc_encode);
    EXPECT_FALSE(probe.hevc_decode);
    EXPECT_EQ(probe.text.rfind("h264e=1,h264d=1,hevce=0,hevcd=0;mf=ok;nvenc=NVIDIA NVENC DLL "
                               "unavailable: ",
                               0),
              0U)
        << probe.text;
    EXPECT_NE(probe.text.find(";nvdec=NVIDIA CUDA DLL unavailable: "), std::string::npos)
        << probe.text;
    // A second call must return the very same object, so the probe runs only once.
    EXPECT_EQ(&ProbeVideoCodecSupport(), &probe);
    // Without NVDEC, what the host reports it decodes is what the wall's tiles register with.
    EXPECT_EQ(decodable_video_codecs(),
              (std::vector<VideoCodec>{VideoCodec::h264, VideoCodec::jpeg}));
}

}  // namespace
}  // namespace brenmarlow::client
