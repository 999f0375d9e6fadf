// NV12 to BGRA on hand-computed values, and the libswscale path against it.

#include "media/decoder_picture_convert.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

namespace brenmarlow::client {
namespace {

TEST(PictureConvert, Nv12MatchesHandComputedValues) {
    struct Case {
        std::uint8_t y, u, v;
        std::uint8_t b, g, r;
    };
    const Case cases[] = {
        {16, 128, 128, 0, 0, 0},         // black
        {235, 128, 128, 255, 255, 255},  // white
        {100, 128, 128, 98, 98, 98},     // grey: (84 * 298 + 128) >> 8
        {81, 90, 240, 0, 0, 255},        // red, with negative blue and green clamped
        {10, 255, 0, 255, 54, 0},        // luma below 16 counts as 16; blue clamps at 255
    };
    for (const Case& c : cases) {
        // 2x2 picture: one chroma pair serves all four pixels.
        const std::uint8_t nv12[6] = {c.y, c.y, c.y, c.y, c.u, c.v};
        const PixelBuffer bgra = ConvertNv12ToBgra(nv12, 2, 2, 2, 2);
        ASSERT_EQ(bgra.size(), 16U);
        for (int pixel = 0; pixel < 4; ++pixel) {
            EXPECT_EQ(bgra[pixel * 4 + 0], c.b) << int(c.y) << "," << int(c.u) << "," << int(c.v);
            EXPECT_EQ(bgra[pixel * 4 + 1], c.g);
            EXPECT_EQ(bgra[pixel * 4 + 2], c.r);
            EXPECT_EQ(bgra[pixel * 4 + 3], 255);
        }
    }
}

TEST(PictureConvert, Nv12ChromaIsSharedByTwoByTwoBlocksAndPitchIsHonoured) {
    // 4x2 picture, pitch 6: two chroma pairs, grey left half, pure-blue-ish right half.
    const std::uint8_t nv12[] = {
        100, 100, 100, 100, 7, 7,  // luma row 0 (two bytes of padding)
        100, 100, 100, 100, 7, 7,  // luma row 1
        128, 128, 255, 128, 7, 7,  // chroma: (U,V) per pair of columns
    };
    const PixelBuffer bgra = ConvertNv12ToBgra(nv12, 6, 2, 4, 2);
    for (int row = 0; row < 2; ++row) {
        for (int column = 0; column < 4; ++column) {
            const std::uint8_t* pixel = &bgra[static_cast<std::size_t>((row * 4 + column) * 4)];
            if (column < 2) {
                EXPECT_EQ(pixel[0], 98);
            } else {
                EXPECT_EQ(pixel[0], 255);  // (25032 + 516 * 127 + 128) >> 8 clamps
                EXPECT_EQ(pixel[1], 48);   // (25032 - 100 * 127 + 128) >> 8
                EXPECT_EQ(pixel[2], 98);
            }
        }
    }
}

TEST(PictureConvert, SwscaleStaysCloseToTheIntegerPath) {
    constexpr std::uint32_t width = 64;
    constexpr std::uint32_t height = 48;
    std::vector<std::uint8_t> y(width * height), u(width * height / 4), v(width * height / 4);
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245U + 12345U;
        return static_cast<std::uint8_t>(16 + (seed >> 16) % 224);
    };
    for (auto& sample : y) sample = next();
    for (auto& sample : u) sample = next();
    for (auto& sample : v) sample = next();
    std::vector<std::uint8_t> interleaved;
    for (std::size_t i = 0; i < u.size(); ++i) {
        interleaved.push_back(u[i]);
        interleaved.push_back(v[i]);
    }
    std::vector<std::uint8_t> expected(width * height * 4);
    ConvertNv12PlanesToBgra(y.data(), width, interleaved.data(), width, width, height,
                            expected.data());

    Yuv420ToBgraConverter converter;
    const std::uint8_t* planes[3] = {y.data(), u.data(), v.data()};
    const int pitches[3] = {static_cast<int>(width), static_cast<int>(width / 2),
                            static_cast<int>(width / 2)};
    PixelBuffer actual;
    ASSERT_TRUE(converter.convert(planes, pitches, width, height, actual));
    ASSERT_EQ(actual.size(), expected.size());
    int worst = 0;
    std::size_t beyond_two = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const int difference = std::abs(int(actual[i]) - int(expected[i]));
        worst = std::max(worst, difference);
        beyond_two += difference > 2 ? 1 : 0;
    }
    // The table-driven converter rounds its coefficients: a few samples land 3 away.
    EXPECT_LE(worst, 3);
    EXPECT_LT(beyond_two * 100, actual.size()) << "fewer than 1 % beyond 2";
}

}  // namespace
}  // namespace brenmarlow::client

namespace brenmarlow::client {
namespace {

// A picture of four flat quadrants (colours as 4:2:0 samples) in planes sized exactly, so a read
// past a plane's last row shows under the address sanitizer.
struct QuadrantPicture {
    std::uint32_t width, height;
    std::vector<std::uint8_t> y, u, v, uv;

    static constexpr std::uint8_t luma[4] = {81, 145, 41, 210};  // red, green, blue, yellow
    static constexpr std::uint8_t cb[4] = {90, 54, 240, 16};
    static constexpr std::uint8_t cr[4] = {240, 34, 110, 146};

    QuadrantPicture(std::uint32_t w, std::uint32_t h)
        : width(w),
          height(h),
          y(std::size_t{w} * h),
          u(std::size_t{w / 2} * ((h + 1) / 2)),
          v(u.size()),
          uv(std::size_t{w} * ((h + 1) / 2)) {
        for (std::uint32_t row = 0; row < h; ++row)
            for (std::uint32_t column = 0; column < w; ++column)
                y[std::size_t{row} * w + column] = luma[quadrant(column, row)];
        for (std::uint32_t row = 0; row < (h + 1) / 2; ++row) {
            for (std::uint32_t column = 0; column < w / 2; ++column) {
                const int q = quadrant(column * 2, row * 2);
                u[std::size_t{row} * (w / 2) + column] = cb[q];
                v[std::size_t{row} * (w / 2) + column] = cr[q];
                uv[std::size_t{row} * w + 2 * column] = cb[q];
                uv[std::size_t{row} * w + 2 * column + 1] = cr[q];
            }
        }
    }
    int quadrant(std::uint32_t column, std::uint32_t row) const {
        return (row < height / 2 ? 0 : 2) + (column < width / 2 ? 0 : 1);
    }
};

TEST(PictureConvert, ScaledPicturesKeepColoursAndPlacesWhateverTheReduction) {
    struct Case {
        std::uint32_t width, height, output_width, output_height;
    };
    // Averaged reductions (four or more each way, up to 26 rows per output row) and smaller
    // ones left to libswscale; odd sizes reach the last chroma row.
    const Case cases[] = {{320, 180, 73, 41},     {640, 360, 73, 41},     {1920, 1080, 73, 41},
                          {1920, 1080, 200, 112}, {1918, 1078, 61, 33},   {1280, 1024, 37, 29},
                          {320, 180, 200, 112},   {1920, 1080, 640, 360}, {322, 182, 81, 45}};
    for (const Case& c : cases) {
        const QuadrantPicture picture(c.width, c.height);
        std::uint8_t expected[4][4];  // BGRA of each quadrant by the integer path
        for (int q = 0; q < 4; ++q) {
            const std::uint8_t nv12[6] = {QuadrantPicture::luma[q], QuadrantPicture::luma[q],
                                          QuadrantPicture::luma[q], QuadrantPicture::luma[q],
                                          QuadrantPicture::cb[q],   QuadrantPicture::cr[q]};
            const PixelBuffer one = ConvertNv12ToBgra(nv12, 2, 2, 2, 2);
            std::copy(one.begin(), one.begin() + 4, expected[q]);
        }
        for (const bool nv12 : {false, true}) {
            Yuv420ToBgraConverter converter;
            const std::uint8_t* planes[3] = {picture.y.data(),
                                             nv12 ? picture.uv.data() : picture.u.data(),
                                             nv12 ? nullptr : picture.v.data()};
            const int pitches[3] = {static_cast<int>(c.width),
                                    static_cast<int>(nv12 ? c.width : c.width / 2),
                                    static_cast<int>(c.width / 2)};
            PixelBuffer bgra;
            ASSERT_TRUE(converter.convert_scaled(planes, pitches, nv12, c.width, c.height,
                                                 c.output_width, c.output_height, bgra));
            ASSERT_EQ(bgra.size(), std::size_t{c.output_width} * c.output_height * 4);
            // Away from the seams (two output pixels), each quadrant keeps its colour.
            for (std::uint32_t row = 0; row < c.output_height; ++row) {
                for (std::uint32_t column = 0; column < c.output_width; ++column) {
                    const bool near_seam = std::abs(int(row * 2) - int(c.output_height)) <= 4 ||
                                           std::abs(int(column * 2) - int(c.output_width)) <= 4;
                    if (near_seam) continue;
                    const int q =
                        (row * 2 < c.output_height ? 0 : 2) + (column * 2 < c.output_width ? 0 : 1);
                    const std::uint8_t* pixel =
                        &bgra[(std::size_t{row} * c.output_width + column) * 4];
                    for (int channel = 0; channel < 3; ++channel) {
                        ASSERT_NEAR(pixel[channel], expected[q][channel], 4)
                            << c.width << "x" << c.height << (nv12 ? " nv12" : " yuv420p") << " at "
                            << column << "," << row << " channel " << channel;
                    }
                }
            }
        }
    }
}

// Planes of a picture whose samples a function of the position gives, sized exactly (a read past
// a plane's end shows under the address sanitizer), as planar 4:2:0 or NV12.
struct PlanePicture {
    std::uint32_t width, height;
    bool nv12;
    std::vector<std::uint8_t> y, u, v;  // v is empty for NV12 (u holds the pairs)

    template <typename Luma, typename Chroma>
    PlanePicture(std::uint32_t w, std::uint32_t h, bool interleaved, Luma luma, Chroma chroma)
        : width(w), height(h), nv12(interleaved) {
        const std::uint32_t cw = (w + 1) / 2;
        const std::uint32_t ch = (h + 1) / 2;
        y.resize(std::size_t{w} * h);
        for (std::uint32_t row = 0; row < h; ++row)
            for (std::uint32_t column = 0; column < w; ++column)
                y[std::size_t{row} * w + column] = luma(column, row);
        u.resize(std::size_t{cw} * ch * (nv12 ? 2 : 1));
        if (!nv12) v.resize(u.size());
        for (std::uint32_t row = 0; row < ch; ++row) {
            for (std::uint32_t column = 0; column < cw; ++column) {
                const auto [cb, cr] = chroma(column, row);
                if (nv12) {
                    u[(std::size_t{row} * cw + column) * 2] = cb;
                    u[(std::size_t{row} * cw + column) * 2 + 1] = cr;
                } else {
                    u[std::size_t{row} * cw + column] = cb;
                    v[std::size_t{row} * cw + column] = cr;
                }
            }
        }
    }

    PixelBuffer scale(std::uint32_t output_width, std::uint32_t output_height) const {
        const std::uint32_t cw = (width + 1) / 2;
        const std::uint8_t* planes[3] = {y.data(), u.data(), nv12 ? nullptr : v.data()};
        const int pitches[3] = {static_cast<int>(width), static_cast<int>(nv12 ? 2 * cw : cw),
                                static_cast<int>(cw)};
        Yuv420ToBgraConverter converter;
        PixelBuffer bgra;
        EXPECT_TRUE(converter.convert_scaled(planes, pitches, nv12, width, height, output_width,
                                             output_height, bgra));
        return bgra;
    }
};

// BGRA of one sample by the integer path.
std::array<std::uint8_t, 4> bgra_of(std::uint8_t luma, std::uint8_t cb, std::uint8_t cr) {
    const std::uint8_t nv12[6] = {luma, luma, luma, luma, cb, cr};
    const PixelBuffer one = ConvertNv12ToBgra(nv12, 2, 2, 2, 2);
    return {one[0], one[1], one[2], one[3]};
}

TEST(PictureConvert, ThumbnailsAverageTheSamplesUnderEachPixel) {
    struct Case {
        std::uint32_t width, height, output_width, output_height;
    };
    // Exact quarters, the wall's tile of a 1080p desktop, odd sizes and odd chroma planes.
    const Case cases[] = {{1920, 1080, 75, 42}, {320, 180, 75, 42}, {1918, 1078, 61, 33},
                          {333, 199, 83, 49},   {64, 32, 16, 8},    {1281, 721, 7, 3}};
    for (const Case& c : cases) {
        for (const bool nv12 : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << c.width << "x" << c.height << " to " << c.output_width << "x"
                         << c.output_height << (nv12 ? " nv12" : " planar"));
            // Flat: every pixel exactly the sample's colour.
            const PlanePicture flat(
                c.width, c.height, nv12, [](auto, auto) { return std::uint8_t{145}; },
                [](auto, auto) {
                    return std::pair<std::uint8_t, std::uint8_t>{54, 34};
                });
            const PixelBuffer flat_bgra = flat.scale(c.output_width, c.output_height);
            ASSERT_EQ(flat_bgra.size(), std::size_t{c.output_width} * c.output_height * 4);
            const auto green = bgra_of(145, 54, 34);
            for (std::size_t i = 0; i < flat_bgra.size(); i += 4) {
                ASSERT_EQ(flat_bgra[i + 0], green[0]) << "pixel " << i / 4;
                ASSERT_EQ(flat_bgra[i + 1], green[1]) << "pixel " << i / 4;
                ASSERT_EQ(flat_bgra[i + 2], green[2]) << "pixel " << i / 4;
                ASSERT_EQ(flat_bgra[i + 3], 255);
            }
            // A luma ramp across on grey chroma: each pixel exactly the rounded mean of the
            // columns it covers (blue is luma and U alone).
            const PlanePicture across(
                c.width, c.height, nv12,
                [&](std::uint32_t x, std::uint32_t) {
                    return static_cast<std::uint8_t>(16 + x * 219 / (c.width - 1));
                },
                [](auto, auto) {
                    return std::pair<std::uint8_t, std::uint8_t>{128, 128};
                });
            const PixelBuffer across_bgra = across.scale(c.output_width, c.output_height);
            ASSERT_EQ(across_bgra.size(), flat_bgra.size());
            for (std::uint32_t ox = 0; ox < c.output_width; ++ox) {
                const std::uint32_t x0 = ox * c.width / c.output_width;
                const std::uint32_t x1 = (ox + 1) * c.width / c.output_width;
                std::uint32_t total = 0;
                for (std::uint32_t x = x0; x < x1; ++x) total += across.y[x];
                const auto mean = static_cast<std::uint8_t>((total + (x1 - x0) / 2) / (x1 - x0));
                for (std::uint32_t oy = 0; oy < c.output_height; ++oy) {
                    ASSERT_EQ(across_bgra[(std::size_t{oy} * c.output_width + ox) * 4],
                              bgra_of(mean, 128, 128)[0])
                        << "at " << ox << "," << oy;
                }
            }
            // A V ramp down the chroma plane under flat luma: red follows the mean of the rows
            // each output row covers, within 2 steps of V (the rows are sampled, the ramp
            // rounded); a row's span off by one would be 2.6 or more away.
            const std::uint32_t chroma_height = (c.height + 1) / 2;
            const PlanePicture down(
                c.width, c.height, nv12, [](auto, auto) { return std::uint8_t{126}; },
                [&](std::uint32_t, std::uint32_t y) {
                    return std::pair<std::uint8_t, std::uint8_t>{
                        128, static_cast<std::uint8_t>(64 + y * 128 / chroma_height)};
                });
            const PixelBuffer down_bgra = down.scale(c.output_width, c.output_height);
            for (std::uint32_t oy = 0; oy < c.output_height; ++oy) {
                const std::uint32_t y0 = oy * chroma_height / c.output_height;
                const std::uint32_t y1 = (oy + 1) * chroma_height / c.output_height;
                const double mean = 64 + (y0 + y1 - 1) / 2.0 * 128 / chroma_height;
                const auto low = bgra_of(126, 128, static_cast<std::uint8_t>(std::ceil(mean - 2)));
                const auto high = bgra_of(126, 128, static_cast<std::uint8_t>(mean + 2));
                for (std::uint32_t ox = 0; ox < c.output_width; ++ox) {
                    const std::uint8_t red =
                        down_bgra[(std::size_t{oy} * c.output_width + ox) * 4 + 2];
                    ASSERT_GE(red, low[2]) << "at " << ox << "," << oy;
                    ASSERT_LE(red, high[2]) << "at " << ox << "," << oy;
                }
            }
        }
    }
}

TEST(PictureConvert, RowsAveragedAheadGiveTheWholeConversionsResult) {
    // A picture whose every row differs, so a row averaged from the wrong picture or too early
    // shows.
    const auto luma = [](std::uint32_t x, std::uint32_t y) {
        return static_cast<std::uint8_t>(16 + (x * 7 + y * 13) % 220);
    };
    const auto chroma = [](std::uint32_t x, std::uint32_t y) {
        return std::pair<std::uint8_t, std::uint8_t>{
            static_cast<std::uint8_t>(40 + (x + 3 * y) % 180),
            static_cast<std::uint8_t>(40 + (5 * x + y) % 180)};
    };
    const auto other_luma = [](std::uint32_t x, std::uint32_t y) {
        return static_cast<std::uint8_t>(235 - (x * 3 + y * 11) % 200);
    };
    struct Case {
        std::uint32_t width, height, output_width, output_height;
        std::uint32_t band;      // rows per report
        std::uint32_t reported;  // rows reported before the conversion
    };
    const Case cases[] = {
        {640, 360, 75, 42, 16, 360},  // every row reported
        {640, 360, 75, 42, 16, 200},  // the rest averaged by the conversion
        {333, 199, 83, 49, 7, 199},   // odd sizes, odd bands
        {640, 360, 75, 42, 16, 0},    // nothing reported
    };
    for (const Case& c : cases) {
        for (const bool nv12 : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << c.width << "x" << c.height << " band " << c.band << " reported "
                         << c.reported << (nv12 ? " nv12" : " planar"));
            PlanePicture picture(c.width, c.height, nv12, luma, chroma);
            const PixelBuffer expected = picture.scale(c.output_width, c.output_height);
            const std::uint32_t cw = (c.width + 1) / 2;
            const std::uint8_t* planes[3] = {picture.y.data(), picture.u.data(),
                                             nv12 ? nullptr : picture.v.data()};
            const int pitches[3] = {static_cast<int>(c.width), static_cast<int>(nv12 ? 2 * cw : cw),
                                    static_cast<int>(cw)};
            Yuv420ToBgraConverter converter;
            // The first `rows` rows finished, a band at a time, from the picture's top.
            const auto report = [&](std::uint32_t rows) {
                for (std::uint32_t done = c.band; done < rows + c.band; done += c.band) {
                    converter.rows_final(planes, pitches, nv12, c.width, c.height, c.output_width,
                                         c.output_height, std::min(done, rows), done == c.band);
                }
            };
            PixelBuffer actual;
            report(c.reported);
            ASSERT_TRUE(converter.convert_scaled(planes, pitches, nv12, c.width, c.height,
                                                 c.output_width, c.output_height, actual));
            EXPECT_TRUE(actual == expected);

            // The same buffers holding the next picture: rows of the last one never count,
            // whether its first rows are reported or the decoder changed it after reporting.
            report(c.height);
            for (std::uint32_t y = 0; y < c.height; ++y)
                for (std::uint32_t x = 0; x < c.width; ++x)
                    picture.y[std::size_t{y} * c.width + x] = other_luma(x, y);
            const PixelBuffer next = PlanePicture(c.width, c.height, nv12, other_luma, chroma)
                                         .scale(c.output_width, c.output_height);
            ASSERT_FALSE(next == expected);
            converter.forget_rows();
            ASSERT_TRUE(converter.convert_scaled(planes, pitches, nv12, c.width, c.height,
                                                 c.output_width, c.output_height, actual));
            EXPECT_TRUE(actual == next) << "after forget_rows";
            report(c.height);
            for (std::uint32_t y = 0; y < c.height; ++y)
                for (std::uint32_t x = 0; x < c.width; ++x)
                    picture.y[std::size_t{y} * c.width + x] = luma(x, y);
            report(std::min(c.band, c.height));  // the new picture's first rows
            ASSERT_TRUE(converter.convert_scaled(planes, pitches, nv12, c.width, c.height,
                                                 c.output_width, c.output_height, actual));
            EXPECT_TRUE(actual == expected) << "after a new picture's first rows";
        }
    }
}

TEST(PictureConvert, FitToBoxKeepsTheShapeAndNeverEnlarges) {
    struct Case {
        std::uint32_t width, height, box_width, box_height, fitted_width, fitted_height;
    };
    const Case cases[] = {
        {1920, 1080, 192, 108, 192, 108}, {1920, 1080, 200, 200, 200, 112},
        {1920, 1080, 100, 20, 35, 20},    {320, 180, 640, 480, 320, 180},
        {320, 180, 0, 0, 320, 180},       {320, 180, 320, 0, 320, 180},
        {4000, 2, 100, 100, 100, 1},      {1080, 1920, 190, 107, 60, 107},
    };
    for (const Case& c : cases) {
        const PictureSize size = fit_picture_to_box(c.width, c.height, c.box_width, c.box_height);
        EXPECT_EQ(size, (PictureSize{c.fitted_width, c.fitted_height}))
            << c.width << "x" << c.height << " in " << c.box_width << "x" << c.box_height;
    }
}

// libswscale frees the kept context when it cannot make the one asked for; the next call must
// make a new one instead of using the freed one (which the address sanitizer reports).
TEST(PictureConvert, AFailedScalerSetupLeavesConverterAndScalerUsable) {
    const std::vector<std::uint8_t> luma(64 * 64, 120);
    const std::vector<std::uint8_t> chroma(32 * 32, 128);
    const std::uint8_t* planes[3] = {luma.data(), chroma.data(), chroma.data()};
    const int pitches[3] = {64, 32, 32};
    Yuv420ToBgraConverter converter;
    PixelBuffer bgra;
    ASSERT_TRUE(converter.convert(planes, pitches, 64, 64, bgra));
    EXPECT_FALSE(converter.convert(planes, pitches, 0, 64, bgra));
    ASSERT_TRUE(converter.convert(planes, pitches, 64, 64, bgra));

    BgraScaler scaler;
    PixelBuffer scaled;
    ASSERT_TRUE(scaler.scale(bgra.data(), 64, 64, 32, 32, scaled));
    EXPECT_FALSE(scaler.scale(bgra.data(), 64, 64, 0, 32, scaled));
    EXPECT_TRUE(scaler.scale(bgra.data(), 64, 64, 32, 32, scaled));
    EXPECT_EQ(scaled.size(), 32U * 32U * 4U);
}

}  // namespace
}  // namespace brenmarlow::client
