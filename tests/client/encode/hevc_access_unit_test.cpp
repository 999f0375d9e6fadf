/*
 * Tests the HEVC access unit helpers: splitting Annex B and length-prefixed streams into NAL
 * units, rejecting bad NAL headers, rewriting key frames for recovery with the cached VPS, SPS and
 * PPS, detecting keyframes, and the H.264 IDR scan. Small builders make NAL units and wrap them in
 * either layout. The recovery cases show the shared cache's role: parameter sets seen in any unit
 * are remembered, and key frames that lack them get the cached copies put in front of the picture.
 */
#include "client/encode/hevc_access_unit.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace brenmarlow::client {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One HEVC NAL unit: a valid two-byte header of the type, then a payload byte.
Bytes nal(int type, std::uint8_t payload = 0xAB) {
    // Byte 0 puts the type in bits 1 to 6 with the forbidden bit and layer id clear; byte 1 sets
    // temporal id plus one to 1.
    return {static_cast<std::uint8_t>(type << 1), 0x01, payload};
}

// Every unit gets a 4-byte start code unless short_codes asks for the 3-byte form.
Bytes annex_b(std::initializer_list<Bytes> units, bool short_codes = false) {
    Bytes out;
    for (const auto& unit : units) {
        if (!short_codes) out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// Each unit is preceded by its size as a 4-byte big-endian length.
Bytes length_prefixed(std::initializer_list<Bytes> units) {
    Bytes out;
    for (const auto& unit : units) {
        const auto size = static_cast<std::uint32_t>(unit.size());
        out.insert(out.end(),
                   {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                    static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// HEVC NAL unit type numbers used to build the test streams.
constexpr int vps = 32, sps = 33, pps = 34, idr = 19, cra = 21, trail = 1, aud = 35, sei = 39;

TEST(HevcAccessUnit, SplitsBothLayouts) {
    const Bytes mixed = annex_b({nal(vps), nal(idr)}, true);
    const auto units = SplitAnnexBNalUnits(mixed);
    ASSERT_TRUE(units);
    // Each reference holds the offset and size of a unit: with 3-byte codes the first unit starts
    // at 3, and the second at 3 + 3 + 3 = 9; joining writes the units back with 4-byte codes.
    EXPECT_EQ(*units, (std::vector<NalUnitRef>{{3, 3}, {9, 3}}));
    EXPECT_EQ(JoinAnnexB(mixed, *units), annex_b({nal(vps), nal(idr)}));
    const Bytes prefixed = length_prefixed({nal(sps), nal(trail)});
    ASSERT_TRUE(SplitLengthPrefixedNalUnits(prefixed));
    // The length-prefixed bytes contain no start code, so the Annex B split must fail; an empty
    // input fails both splits.
    EXPECT_FALSE(SplitAnnexBNalUnits(prefixed));
    EXPECT_FALSE(SplitLengthPrefixedNalUnits(Bytes{}));
    EXPECT_FALSE(SplitAnnexBNalUnits(Bytes{}));
    EXPECT_FALSE(SplitLengthPrefixedNalUnits(Bytes{0, 0, 0, 9, 0x02, 0x01}));  // runs past the end
}

TEST(HevcAccessUnit, InvalidNalUnitsMakeTheAccessUnitMalformed) {
    // Each case breaks the two-byte header in one way; splitting must fail, and parsing must throw
    // invalid_argument.
    const Bytes cases[] = {
        annex_b({Bytes{0x80 | (idr << 1), 0x01, 0}}),  // forbidden bit
        annex_b({Bytes{idr << 1, 0x00, 0}}),           // temporal id plus 1 of 0
        annex_b({nal(41)}),                            // type above 40
        annex_b({Bytes{idr << 1}}),                    // one byte
    };
    for (const auto& bytes : cases) {
        EXPECT_FALSE(SplitAnnexBNalUnits(bytes));
        HevcParameterSetCache cache;
        EXPECT_THROW(ParseHevcRecoveryAccessUnit(cache, bytes, false), std::invalid_argument);
    }
}

TEST(HevcAccessUnit, RecoveryFrames) {
    struct Case {
        const char* name;
        Bytes input;
        bool keyframe;
        Bytes expected;
    };
    // Payload 1 marks the generation already in the cache, and payload 2 marks new parameter sets
    // carried in the unit.
    const Bytes p1 = nal(vps, 1), s1 = nal(sps, 1), q1 = nal(pps, 1);
    // Output always uses 4-byte start codes; on key frames, parameter sets move to just before the
    // first picture slice, SEI goes ahead of them, and missing sets come from the cache after any
    // delimiter.
    const Bytes p2 = nal(vps, 2), s2 = nal(sps, 2), q2 = nal(pps, 2);
    // Each case runs against a cache that already holds the first generation of parameter sets.
    const Case cases[] = {
        {"3-byte start codes become 4-byte", annex_b({nal(trail)}, true), false,
         annex_b({nal(trail)})},
        {"length-prefixed becomes Annex B", length_prefixed({nal(trail)}), false,
         annex_b({nal(trail)})},
        {"parameter sets in order stay", annex_b({p2, s2, q2, nal(idr)}), true,
         annex_b({p2, s2, q2, nal(idr)})},
        {"SEI between parameter sets and slice moves in front",
         annex_b({p2, s2, q2, nal(sei), nal(idr)}), true,
         annex_b({nal(sei), p2, s2, q2, nal(idr)})},
        {"later IDR gets the cached sets, delimiter stays first", annex_b({nal(aud), nal(idr)}),
         true, annex_b({nal(aud), p1, s1, q1, nal(idr)})},
        {"sets after the slice move in front", annex_b({nal(cra), p2, s2, q2, nal(trail)}), true,
         annex_b({p2, s2, q2, nal(cra), nal(trail)})},
        {"non-key frame with new sets goes out unchanged", annex_b({s2, nal(trail)}), false,
         annex_b({s2, nal(trail)})},
    };
    for (const auto& c : cases) {
        // A fresh cache for each case keeps one case's updates from leaking into the next.
        HevcParameterSetCache cache{p1, s1, q1};
        EXPECT_EQ(ParseHevcRecoveryAccessUnit(cache, c.input, c.keyframe), c.expected) << c.name;
    }
    // A non-key unit's new SPS is what the next key frame carries.
    HevcParameterSetCache cache{p1, s1, q1};
    ParseHevcRecoveryAccessUnit(cache, annex_b({s2, nal(trail)}), false);
    // The non-key unit's s2 replaced the cached SPS, so the next IDR is given p1, s2 and q1.
    EXPECT_EQ(ParseHevcRecoveryAccessUnit(cache, annex_b({nal(idr)}), true),
              annex_b({p1, s2, q1, nal(idr)}));
}

TEST(HevcAccessUnit, UnrecoverableKeyFramesLeaveTheCacheAlone) {
    HevcParameterSetCache empty;
    try {
        // The cache is empty and the unit brings only an SPS, so a key frame cannot be completed.
        ParseHevcRecoveryAccessUnit(empty, annex_b({nal(sps), nal(idr)}), true);
        FAIL() << "a key frame without VPS and PPS passed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "HEVC recovery frame requires generation-local VPS, SPS, and PPS.");
    }
    // The SPS from the failed unit must not be kept.
    EXPECT_TRUE(empty.sps.empty());
    HevcParameterSetCache cache{nal(vps), nal(sps), nal(pps)};
    try {
        // The unit has parameter sets but only a trailing slice, so it is not a random-access
        // picture.
        ParseHevcRecoveryAccessUnit(cache, annex_b({nal(sps, 9), nal(trail)}), true);
        FAIL() << "a key frame without a random-access picture passed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "HEVC recovery frame metadata does not contain a random-access NAL.");
    }
    // The new SPS from the rejected unit is discarded and the old one stays.
    EXPECT_EQ(cache.sps, nal(sps));
}

// Bytes that begin with a 3-byte start code whose first four bytes also read as a valid length
// are Annex B, not a malformed unit.
TEST(HevcAccessUnit, ALeadingStartCodeMeansAnnexB) {
    // 00 00 01 02 reads as length 258; the NAL unit after the start code is 02 01 + 256 bytes.
    Bytes bytes = {0, 0, 1, 0x02, 0x01};
    // The four leading bytes also read as a length of 258, which exactly covers the rest of the
    // 262 bytes, so both splits succeed.
    bytes.resize(4 + 258, 0x55);
    ASSERT_TRUE(SplitAnnexBNalUnits(bytes));
    ASSERT_TRUE(SplitLengthPrefixedNalUnits(bytes));
    HevcParameterSetCache cache;
    const Bytes out = ParseHevcRecoveryAccessUnit(cache, bytes, false);
    // Annex B wins, and the 3-byte start code grows to 4 bytes, adding exactly one byte.
    ASSERT_EQ(out.size(), bytes.size() + 1);
    // The unit after the start code has header 02 01, a trailing slice of type 1.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{0, 0, 0, 1, 0x02, 0x01}));
}

TEST(HevcAccessUnit, KeyframeDetection) {
    struct Case {
        const char* name;
        bool idr_mark;
        Bytes bytes;
        bool keyframe;
    };
    const Case cases[] = {
        {"IDR slice", false, annex_b({nal(idr)}), true},
        {"CRA slice length-prefixed", false, length_prefixed({nal(cra)}), true},
        {"BLA 16", false, annex_b({nal(16)}), true},
        {"trailing picture", false, annex_b({nal(trail)}), false},
        {"parameter sets without a picture", false, annex_b({nal(vps), nal(sps), nal(pps)}), false},
        {"garbage", false, Bytes{1, 2, 3, 4}, false},
        {"backend IDR mark", true, annex_b({nal(trail)}), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsHevcKeyframe(c.idr_mark, c.bytes), c.keyframe) << c.name;
}

TEST(H264Access, IdrScan) {
    // The H.264 NAL type is the low five bits: 0x65 is type 5, an IDR, and 0x67 is type 7.
    EXPECT_TRUE(H264ContainsIdr(Bytes{0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x65, 9}));
    // 0x25 also has 5 in its low bits, so it counts as an IDR behind a 3-byte start code.
    EXPECT_TRUE(H264ContainsIdr(Bytes{0, 0, 1, 0x25, 1}));
    EXPECT_FALSE(H264ContainsIdr(Bytes{0, 0, 0, 1, 0x41, 9, 9}));
    // The 4-byte length form is read too: two units of 2 bytes each, the second an IDR.
    EXPECT_TRUE(H264ContainsIdr(Bytes{0, 0, 0, 2, 0x67, 1, 0, 0, 0, 2, 0x65, 3}));
    // The second length of 9 runs past the end, so the 0x65 byte is never reached as a unit.
    EXPECT_FALSE(H264ContainsIdr(Bytes{0, 0, 0, 2, 0x67, 1, 0, 0, 0, 9, 0x65, 3}));  // past the end
    EXPECT_FALSE(H264ContainsIdr(Bytes{}));
}

}  // namespace
}  // namespace brenmarlow::client
