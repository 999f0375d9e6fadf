#pragma once
// Access units as encoders hand them out. HEVC output is accepted as Annex B or with 4-byte
// length prefixes and always leaves as Annex B with 4-byte start codes; every HEVC key frame is
// turned into a recovery frame that carries this encoder's latest VPS, SPS and PPS right in
// front of its first random-access picture, so a viewer can start from it alone. H.264 key
// frames are found by their IDR NAL unit.
//
// Threading: pure functions; a parameter-set cache belongs to one encoder.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brenmarlow::client {

struct NalUnitRef {
    std::size_t offset = 0;  // of the first header byte
    std::size_t length = 0;
    bool operator==(const NalUnitRef&) const = default;
};

struct HevcParameterSetCache {
    std::vector<std::uint8_t> vps;
    std::vector<std::uint8_t> sps;
    std::vector<std::uint8_t> pps;
};

std::optional<std::vector<NalUnitRef>> SplitAnnexBNalUnits(std::span<const std::uint8_t> bytes);
std::optional<std::vector<NalUnitRef>> SplitLengthPrefixedNalUnits(
    std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> JoinAnnexB(std::span<const std::uint8_t> bytes,
                                     const std::vector<NalUnitRef>& units);

// True for an access unit that holds a random-access picture (NAL types 16 to 21). The
// backend's own mark counts only when it means IDR: an I picture without a random-access NAL
// unit is a delta frame.
bool IsHevcKeyframe(bool backend_idr_mark, std::span<const std::uint8_t> bytes);

// The access unit to send. Throws std::invalid_argument "HEVC access unit is malformed." when
// the bytes are valid in neither layout or in both (a leading start code decides for Annex B),
// and std::runtime_error for a key frame without all three parameter sets or without a
// random-access picture. A throw leaves the cache as it was.
std::vector<std::uint8_t> ParseHevcRecoveryAccessUnit(HevcParameterSetCache& cache,
                                                      std::span<const std::uint8_t> bytes,
                                                      bool keyframe);

// An IDR NAL unit (type 5) after any 3- or 4-byte start code, else in 4-byte length-prefixed
// data (stopping at a zero length or one that runs past the end).
bool H264ContainsIdr(std::span<const std::uint8_t> bytes);

}  // namespace brenmarlow::client
