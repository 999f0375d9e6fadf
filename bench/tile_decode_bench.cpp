// Wall tile decode figures: a 1920x1080 desktop-like stream, encoded as a host with default
// settings encodes it, at the same bitrate with deblocking (as hardware encoders make it) and
// near-lossless ("heavy"), decoded through the decoder facade to a wall
// tile's box with the full decode and with thumbnail decoding. The two decoders take turns
// picture by picture, so load from elsewhere on the machine falls on both alike. Prints CPU per
// picture, the cores 100 tiles at 10 fps would take, and the worst luma PSNR of the thumbnail
// against the full decode over the stream's key-frame intervals.
//
// Then the tile's scale alone: CPU per picture and its luma PSNR against an exact area average
// of the desktop picture, at the wall's tile size and a few larger ones.
//
// Usage: tile_decode_bench [--rounds N] [--box WxH] [--kbps N] [--decoders N] (--kbps adds a
// deblocked run at that bitrate: a low one shows what deblocking costs where the encoder quantised
// coarsely; --decoders N instead measures N thumbnail decoders taking turns, as a wall's do)

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "media/decoder_facade.h"
#include "media/decoder_picture_convert.h"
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

// Many tiles' decoders taking turns picture by picture, as the wall's decoders do: each
// decoder's reference pictures are long out of cache when its turn comes. CPU per picture,
// key frames apart.
void measure_many(const std::vector<EncodedAccessUnit>& units, int decoders,
                  std::uint32_t box_width, std::uint32_t box_height, int rounds) {
    std::string error;
    std::vector<std::unique_ptr<MediaFoundationH264Decoder>> tiles;
    for (int i = 0; i < decoders; ++i) {
        tiles.push_back(
            MediaFoundationH264Decoder::Create(VideoCodec::h264, width, height, &error));
        if (!tiles.back()) {
            std::fprintf(stderr, "decoder unavailable: %s\n", error.c_str());
            std::exit(1);
        }
        tiles.back()->SetOutputBox(box_width, box_height);
        tiles.back()->SetThumbnailDecoding(true);
    }
    double key_ms = 0, delta_ms = 0;
    int keys = 0, deltas = 0;
    std::uint64_t timestamp = 0;
    for (int round = 0; round < rounds; ++round) {
        for (const EncodedAccessUnit& unit : units) {
            ++timestamp;
            const double start = process_cpu_ms();
            for (auto& tile : tiles) {
                if (tile->Decode(unit.bytes, unit.keyframe, timestamp, true, &error).status !=
                    H264DecodeStatus::decoded) {
                    std::fprintf(stderr, "decode failed: %s\n", error.c_str());
                    std::exit(1);
                }
            }
            const double spent = process_cpu_ms() - start;
            (unit.keyframe ? key_ms : delta_ms) += spent;
            (unit.keyframe ? keys : deltas) += decoders;
        }
    }
    std::printf("%d decoders in turn: key frame %.2f ms, delta %.2f ms, all %.2f ms/picture\n",
                decoders, key_ms / std::max(keys, 1), delta_ms / std::max(deltas, 1),
                (key_ms + delta_ms) / std::max(keys + deltas, 1));
}

// The desktop picture as limited-range BT.601 4:2:0 planes (chroma from each 2x2 block's mean).
struct Yuv420Picture {
    std::vector<std::uint8_t> y, u, v;
};

Yuv420Picture to_yuv420(const std::vector<std::uint8_t>& bgra) {
    Yuv420Picture picture;
    picture.y.resize(std::size_t{width} * height);
    picture.u.resize(std::size_t{width / 2} * (height / 2));
    picture.v.resize(picture.u.size());
    const auto at = [&](std::uint32_t x, std::uint32_t y, int channel) {
        return static_cast<int>(bgra[(std::size_t{y} * width + x) * 4 + channel]);
    };
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            picture.y[std::size_t{y} * width + x] = static_cast<std::uint8_t>(
                16 + ((66 * at(x, y, 2) + 129 * at(x, y, 1) + 25 * at(x, y, 0) + 128) >> 8));
        }
    }
    for (std::uint32_t y = 0; y < height / 2; ++y) {
        for (std::uint32_t x = 0; x < width / 2; ++x) {
            int rgb[3] = {0, 0, 0};
            for (int channel = 0; channel < 3; ++channel) {
                rgb[channel] =
                    (at(2 * x, 2 * y, channel) + at(2 * x + 1, 2 * y, channel) +
                     at(2 * x, 2 * y + 1, channel) + at(2 * x + 1, 2 * y + 1, channel) + 2) /
                    4;
            }
            const std::size_t i = std::size_t{y} * (width / 2) + x;
            picture.u[i] = static_cast<std::uint8_t>(
                128 + ((-38 * rgb[2] - 74 * rgb[1] + 112 * rgb[0] + 128) >> 8));
            picture.v[i] = static_cast<std::uint8_t>(
                128 + ((112 * rgb[2] - 94 * rgb[1] - 18 * rgb[0] + 128) >> 8));
        }
    }
    return picture;
}

// Every source pixel weighed by how much of it each output pixel covers.
std::vector<std::uint8_t> area_average_bgra(const std::vector<std::uint8_t>& bgra,
                                            std::uint32_t output_width,
                                            std::uint32_t output_height) {
    const auto weights = [](std::uint32_t size, std::uint32_t output, std::uint32_t o,
                            std::uint32_t i) {
        const double scale = static_cast<double>(size) / output;
        const double low = std::max(o * scale, static_cast<double>(i));
        const double high = std::min((o + 1) * scale, i + 1.0);
        return std::max(0.0, high - low) / scale;
    };
    std::vector<double> rows(std::size_t{output_width} * height * 3, 0.0);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t ox = 0; ox < output_width; ++ox) {
            const auto first = static_cast<std::uint32_t>(ox * (double(width) / output_width));
            for (std::uint32_t x = first; x < width; ++x) {
                const double w = weights(width, output_width, ox, x);
                if (w == 0 && x > first) break;
                for (int channel = 0; channel < 3; ++channel) {
                    rows[(std::size_t{y} * output_width + ox) * 3 + channel] +=
                        w * bgra[(std::size_t{y} * width + x) * 4 + channel];
                }
            }
        }
    }
    std::vector<std::uint8_t> out(std::size_t{output_width} * output_height * 4, 255);
    for (std::uint32_t oy = 0; oy < output_height; ++oy) {
        const auto first = static_cast<std::uint32_t>(oy * (double(height) / output_height));
        double sums[3][4096] = {};
        for (std::uint32_t y = first; y < height; ++y) {
            const double w = weights(height, output_height, oy, y);
            if (w == 0 && y > first) break;
            for (std::uint32_t ox = 0; ox < output_width; ++ox) {
                for (int channel = 0; channel < 3; ++channel) {
                    sums[channel][ox] +=
                        w * rows[(std::size_t{y} * output_width + ox) * 3 + channel];
                }
            }
        }
        for (std::uint32_t ox = 0; ox < output_width; ++ox) {
            for (int channel = 0; channel < 3; ++channel) {
                out[(std::size_t{oy} * output_width + ox) * 4 + channel] =
                    static_cast<std::uint8_t>(std::clamp(std::lround(sums[channel][ox]), 0L, 255L));
            }
        }
    }
    return out;
}

void measure_scale(int rounds) {
    const std::vector<std::uint8_t> desktop =
        brenmarlow::test_support::make_desktop_bgra(width, height, 3);
    const Yuv420Picture picture = to_yuv420(desktop);
    const std::uint8_t* planes[3] = {picture.y.data(), picture.u.data(), picture.v.data()};
    const int pitches[3] = {static_cast<int>(width), static_cast<int>(width / 2),
                            static_cast<int>(width / 2)};
    struct Size {
        std::uint32_t width, height;
    };
    for (const Size size : {Size{75, 42}, Size{192, 108}, Size{480, 270}, Size{640, 360}}) {
        brenmarlow::client::Yuv420ToBgraConverter converter;
        brenmarlow::client::PixelBuffer scaled;
        const int calls = std::max(400, rounds * 40);
        const double start = process_cpu_ms();
        for (int i = 0; i < calls; ++i) {
            if (!converter.convert_scaled(planes, pitches, false, width, height, size.width,
                                          size.height, scaled)) {
                std::fprintf(stderr, "scale to %ux%u failed\n", size.width, size.height);
                std::exit(1);
            }
        }
        const double per_call = (process_cpu_ms() - start) / calls;
        const std::vector<std::uint8_t> reference =
            area_average_bgra(desktop, size.width, size.height);
        std::printf(
            "scale to %4ux%-4u %.3f ms/picture | luma PSNR %.2f dB against an exact area "
            "average\n",
            size.width, size.height, per_call,
            brenmarlow::test_support::luma_psnr_bgra(reference, scaled));
    }
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 10;
    std::uint32_t box_width = 75;
    std::uint32_t box_height = 184;
    int extra_kbps = 0;
    int decoders = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--box") == 0 &&
                   std::sscanf(argv[i + 1], "%ux%u", &box_width, &box_height) == 2) {
        } else if (std::strcmp(argv[i], "--kbps") == 0 && std::atoi(argv[i + 1]) > 0) {
            extra_kbps = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--decoders") == 0 && std::atoi(argv[i + 1]) > 0) {
            decoders = std::atoi(argv[i + 1]);
        } else {
            std::fprintf(
                stderr,
                "usage: tile_decode_bench [--rounds N] [--box WxH] [--kbps N] [--decoders N]\n");
            return 2;
        }
    }
    std::printf("tile decode: %ux%u desktop-like at %u fps into a %ux%u box, %d rounds of %d\n",
                width, height, fps, box_width, box_height, rounds, stream_frames);
    if (decoders > 0) {
        for (const StreamKind& kind :
             {StreamKind{"host-like", 0}, StreamKind{"heavy", 6000, static_cast<int>(fps) * 2}}) {
            std::printf("%s: ", kind.name);
            measure_many(make_stream(kind), decoders, box_width, box_height, rounds);
        }
        return 0;
    }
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
    measure_scale(rounds);
    return 0;
}
