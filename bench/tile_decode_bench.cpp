// Wall tile decode figures: a 1920x1080 desktop-like stream, encoded as a host with default
// settings encodes it, at the same bitrate with deblocking (as hardware encoders make it) and
// near-lossless ("heavy"), decoded through the decoder facade to a wall
// tile's box with the full decode and with thumbnail decoding. The two decoders take turns
// picture by picture, so load from elsewhere on the machine falls on both alike. Prints CPU per
// picture, the cores 100 tiles at 10 fps would take, and the worst luma PSNR of the thumbnail
// against the full decode over the stream's key-frame intervals.
//
// Usage: tile_decode_bench [--rounds N] [--box WxH] [--kbps N] (--kbps adds a deblocked run at
// that bitrate: a low one shows what deblocking costs where the encoder quantised coarsely)

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "client/codec/decoder_facade.h"
#include "tests/support/host_like_stream.h"

namespace {

using brenmarlow::client::H264DecodeResult;
using brenmarlow::client::H264DecodeStatus;
using brenmarlow::client::MediaFoundationH264Decoder;
using brenmarlow::protocol::VideoCodec;
using brenmarlow::test_support::EncodedAccessUnit;

constexpr std::uint32_t width = 1920;
constexpr std::uint32_t height = 1080;
constexpr std::uint32_t fps = 10;
constexpr int stream_frames = 40;

double process_cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// One test stream: as a host with libx264 encodes it (its encoder facade; libx264's fastest
// preset leaves deblocking out), or libx264 at a bitrate with a key-frame interval, deblocked as
// hardware encoders do when `deblocked`.
struct StreamKind {
    const char* name;
    int kbps;  // 0: as a host encodes
    int keyframe_every = 0;
    bool deblocked = false;
};

std::vector<EncodedAccessUnit> make_stream(const StreamKind& kind) {
    const auto picture = [](int i) {
        return brenmarlow::test_support::make_desktop_bgra(width, height,
                                                           static_cast<std::uint32_t>(i));
    };
    std::vector<EncodedAccessUnit> units;
    if (kind.kbps > 0) {
        brenmarlow::test_support::TestVideoEncoder encoder(
            "libx264", width, height, fps, kind.kbps, kind.deblocked ? "deblock=0,0" : nullptr);
        for (int i = 0; i < stream_frames; ++i) {
            units.push_back(encoder.encode(picture(i), i % kind.keyframe_every == 0));
        }
        return units;
    }
    brenmarlow::test_support::HostLikeEncoder encoder(width, height, fps);
    for (int i = 0; i < stream_frames; ++i) units.push_back(encoder.encode(picture(i)));
    return units;
}

struct Figures {
    double full_ms = 0;
    double thumbnail_ms = 0;
    double worst_psnr = std::numeric_limits<double>::infinity();
};

Figures measure(const std::vector<EncodedAccessUnit>& units, std::uint32_t box_width,
                std::uint32_t box_height, int rounds) {
    std::string error;
    auto full = MediaFoundationH264Decoder::Create(VideoCodec::h264, width, height, &error);
    auto thumbnail = MediaFoundationH264Decoder::Create(VideoCodec::h264, width, height, &error);
    if (!full || !thumbnail) {
        std::fprintf(stderr, "decoder unavailable: %s\n", error.c_str());
        std::exit(1);
    }
    full->SetOutputBox(box_width, box_height);
    thumbnail->SetOutputBox(box_width, box_height);
    thumbnail->SetThumbnailDecoding(true);
    Figures figures;
    std::uint64_t timestamp = 0;
    for (int round = 0; round < rounds; ++round) {
        for (const EncodedAccessUnit& unit : units) {
            ++timestamp;
            double start = process_cpu_ms();
            const H264DecodeResult expected =
                full->Decode(unit.bytes, unit.keyframe, timestamp, true, &error);
            figures.full_ms += process_cpu_ms() - start;
            start = process_cpu_ms();
            const H264DecodeResult actual =
                thumbnail->Decode(unit.bytes, unit.keyframe, timestamp, true, &error);
            figures.thumbnail_ms += process_cpu_ms() - start;
            if (expected.status != H264DecodeStatus::decoded ||
                actual.status != H264DecodeStatus::decoded) {
                std::fprintf(stderr, "decode failed: %s\n", error.c_str());
                std::exit(1);
            }
            figures.worst_psnr =
                std::min(figures.worst_psnr,
                         brenmarlow::test_support::luma_psnr_bgra(expected.pixels, actual.pixels));
        }
    }
    const double pictures = static_cast<double>(rounds) * static_cast<double>(units.size());
    figures.full_ms /= pictures;
    figures.thumbnail_ms /= pictures;
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 10;
    std::uint32_t box_width = 75;
    std::uint32_t box_height = 184;
    int extra_kbps = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--box") == 0 &&
                   std::sscanf(argv[i + 1], "%ux%u", &box_width, &box_height) == 2) {
        } else if (std::strcmp(argv[i], "--kbps") == 0 && std::atoi(argv[i + 1]) > 0) {
            extra_kbps = std::atoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: tile_decode_bench [--rounds N] [--box WxH] [--kbps N]\n");
            return 2;
        }
    }
    std::printf("tile decode: %ux%u desktop-like at %u fps into a %ux%u box, %d rounds of %d\n",
                width, height, fps, box_width, box_height, rounds, stream_frames);
    std::vector<StreamKind> runs{{"host-like", 0},
                                 {"deblocked", 1500, static_cast<int>(fps), true},
                                 {"heavy", 6000, static_cast<int>(fps) * 2}};
    if (extra_kbps > 0) runs.push_back({"low", extra_kbps, static_cast<int>(fps), true});
    for (const StreamKind& kind : runs) {
        const std::vector<EncodedAccessUnit> units = make_stream(kind);
        std::size_t bytes = 0;
        for (const auto& unit : units) bytes += unit.bytes.size();
        const Figures figures = measure(units, box_width, box_height, rounds);
        const double per_second = 100.0 * fps / 1000.0;  // 100 tiles: cores per ms of a picture
        std::printf(
            "%-10s %6.0f kbit/s | full %.2f ms/picture (%.2f cores for 100 tiles) | "
            "thumbnail %.2f ms/picture (%.2f cores) | worst luma PSNR %.2f dB\n",
            kind.name, static_cast<double>(bytes) * 8.0 / 1000.0 / (stream_frames / double(fps)),
            figures.full_ms, figures.full_ms * per_second, figures.thumbnail_ms,
            figures.thumbnail_ms * per_second, figures.worst_psnr);
    }
    return 0;
}
