/*
 * Splits encoder output into NAL units in either Annex B or 4-byte length-prefixed form, checking
 * each unit's two-byte HEVC header, and rejoins them as Annex B with 4-byte start codes.
 * ParseHevcRecoveryAccessUnit builds on those splitters: it records each VPS, SPS and PPS it meets
 * in the caller's cache and, for a key frame, drops the inline sets and writes the cached three in
 * front of the first random-access unit. IsHevcKeyframe and H264ContainsIdr classify access units
 * by NAL type.
 */
#include "client/encode/hevc_access_unit.h"

#include <stdexcept>

namespace brenmarlow::client {

namespace {

constexpr int hevc_vps = 32;
constexpr int hevc_sps = 33;
constexpr int hevc_pps = 34;

int hevc_type(std::span<const std::uint8_t> bytes, const NalUnitRef& unit) {
    // The type is the six bits below the top bit of the first header byte: 0x40 gives 32, 0x42
    // gives 33, 0x44 gives 34 and 0x26 gives 19.
    return (bytes[unit.offset] >> 1) & 0x3F;
}

bool is_random_access(int type) { return type >= 16 && type <= 21; }

bool valid_nal_unit(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t length) {
    // Under two bytes there is no full header; the top bit of the first byte must be clear, the
    // low three bits of the second non-zero, and the type at most 40.
    if (length < 2) return false;
    const std::uint8_t first = bytes[offset];
    const std::uint8_t second = bytes[offset + 1];
    if ((first & 0x80) != 0) return false;
    if ((second & 0x07) == 0) return false;
    return ((first >> 1) & 0x3F) <= 40;
}

// Length of the start code at position, 0 when there is none.
std::size_t start_code_at(std::span<const std::uint8_t> bytes, std::size_t position) {
    // The 4-byte form is tested first so 00 00 00 01 is not read as a zero followed by a 3-byte
    // code.
    if (position + 4 <= bytes.size() && bytes[position] == 0 && bytes[position + 1] == 0 &&
        bytes[position + 2] == 0 && bytes[position + 3] == 1) {
        return 4;
    }
    if (position + 3 <= bytes.size() && bytes[position] == 0 && bytes[position + 1] == 0 &&
        bytes[position + 2] == 1) {
        return 3;
    }
    return 0;
}

// The position of the next 3- or 4-byte start code at or after from, or the end.
std::size_t next_start_code(std::span<const std::uint8_t> bytes, std::size_t from) {
    // Only 00 00 01 is searched for; the i > from test below keeps the returned position at or
    // after from.
    for (std::size_t i = from; i + 3 <= bytes.size(); ++i) {
        if (bytes[i] != 0 || bytes[i + 1] != 0) continue;
        if (bytes[i + 2] == 1) {
            // A 4-byte start code begins one byte earlier when a zero precedes it.
            return (i > from && bytes[i - 1] == 0) ? i - 1 : i;
        }
    }
    return bytes.size();
}

std::vector<std::uint8_t> copy_unit(std::span<const std::uint8_t> bytes, const NalUnitRef& unit) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(unit.offset),
            bytes.begin() + static_cast<std::ptrdiff_t>(unit.offset + unit.length)};
}

void append_with_start_code(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> unit) {
    static constexpr std::uint8_t start_code[4] = {0, 0, 0, 1};
    out.insert(out.end(), start_code, start_code + 4);
    out.insert(out.end(), unit.begin(), unit.end());
}

}  // namespace

std::optional<std::vector<NalUnitRef>> SplitAnnexBNalUnits(std::span<const std::uint8_t> bytes) {
    // Input must open with a start code, and an empty unit between two codes fails valid_nal_unit.
    // Example: 00 00 00 01 40 01 0C 00 00 01 42 01 gives units {4, 3} and {10, 2}.
    if (bytes.empty() || start_code_at(bytes, 0) == 0) return std::nullopt;
    std::vector<NalUnitRef> units;
    std::size_t position = 0;
    while (true) {
        const std::size_t code = start_code_at(bytes, position);
        if (code == 0) return std::nullopt;
        const std::size_t begin = position + code;
        const std::size_t end = next_start_code(bytes, begin);
        if (!valid_nal_unit(bytes, begin, end - begin)) return std::nullopt;
        units.push_back({begin, end - begin});
        if (end == bytes.size()) return units;
        position = end;
    }
}

std::optional<std::vector<NalUnitRef>> SplitLengthPrefixedNalUnits(
    std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    std::vector<NalUnitRef> units;
    std::size_t position = 0;
    while (position < bytes.size()) {
        // Each unit is a 4-byte big-endian length and its bytes; a truncated length field, a
        // length under 2 or one running past the end rejects the whole input. Example: 00 00 00 02
        // 40 01 gives {4, 2}.
        if (bytes.size() - position < 4) return std::nullopt;
        const std::size_t length = (static_cast<std::size_t>(bytes[position]) << 24) |
                                   (static_cast<std::size_t>(bytes[position + 1]) << 16) |
                                   (static_cast<std::size_t>(bytes[position + 2]) << 8) |
                                   static_cast<std::size_t>(bytes[position + 3]);
        position += 4;
        if (length < 2 || length > bytes.size() - position) return std::nullopt;
        if (!valid_nal_unit(bytes, position, length)) return std::nullopt;
        units.push_back({position, length});
        position += length;
    }
    return units;
}

std::vector<std::uint8_t> JoinAnnexB(std::span<const std::uint8_t> bytes,
                                     const std::vector<NalUnitRef>& units) {
    std::size_t size = 0;
    // Exact output size: one 4-byte start code per unit, whatever code or prefix the unit had
    // before.
    for (const auto& unit : units) size += 4 + unit.length;
    std::vector<std::uint8_t> out;
    out.reserve(size);
    for (const auto& unit : units)
        append_with_start_code(out, bytes.subspan(unit.offset, unit.length));
    return out;
}

bool IsHevcKeyframe(bool backend_idr_mark, std::span<const std::uint8_t> bytes) {
    // The backend's flag is taken as is; otherwise bytes that split in neither layout count as a
    // delta frame.
    if (backend_idr_mark) return true;
    auto units = SplitAnnexBNalUnits(bytes);
    if (!units) units = SplitLengthPrefixedNalUnits(bytes);
    if (!units) return false;
    for (const auto& unit : *units) {
        if (is_random_access(hevc_type(bytes, unit))) return true;
    }
    return false;
}

std::vector<std::uint8_t> ParseHevcRecoveryAccessUnit(HevcParameterSetCache& cache,
                                                      std::span<const std::uint8_t> bytes,
                                                      bool keyframe) {
    auto annex_b = SplitAnnexBNalUnits(bytes);
    auto prefixed = SplitLengthPrefixedNalUnits(bytes);
    // A leading start code means Annex B even when the bytes also read as length-prefixed
    // units (00 00 01 xx is also a plausible length); refusing both would drop good output.
    if (annex_b && prefixed && start_code_at(bytes, 0) != 0) prefixed.reset();
    if (annex_b.has_value() == prefixed.has_value()) {
        throw std::invalid_argument("HEVC access unit is malformed.");
    }
    // Joining and splitting again makes every offset refer to rebuilt, which is what the cache
    // copies and the output are taken from.
    const std::vector<std::uint8_t> rebuilt = JoinAnnexB(bytes, annex_b ? *annex_b : *prefixed);
    const auto units = SplitAnnexBNalUnits(rebuilt);
    if (!units) throw std::invalid_argument("HEVC access unit is malformed.");

    // All changes go to a copy committed only on success, so each throw below leaves the caller's
    // cache unchanged; a later set of the same type replaces an earlier one.
    HevcParameterSetCache working = cache;
    bool has_random_access = false;
    for (const auto& unit : *units) {
        const int type = hevc_type(rebuilt, unit);
        if (type == hevc_vps) working.vps = copy_unit(rebuilt, unit);
        if (type == hevc_sps) working.sps = copy_unit(rebuilt, unit);
        if (type == hevc_pps) working.pps = copy_unit(rebuilt, unit);
        has_random_access = has_random_access || is_random_access(type);
    }
    if (!keyframe) {
        // Delta frames keep any inline parameter sets and only refresh the cache.
        cache = std::move(working);
        return rebuilt;
    }
    // A set may come from this access unit or from an earlier one held in the cache.
    if (working.vps.empty() || working.sps.empty() || working.pps.empty()) {
        throw std::runtime_error(
            "HEVC recovery frame requires generation-local VPS, SPS, and PPS.");
    }
    if (!has_random_access) {
        throw std::runtime_error(
            "HEVC recovery frame metadata does not contain a random-access NAL.");
    }
    std::vector<std::uint8_t> out;
    // The 12 bytes are the three added start codes; dropping the inline sets makes this an upper
    // bound.
    out.reserve(rebuilt.size() + working.vps.size() + working.sps.size() + working.pps.size() + 12);
    bool parameter_sets_written = false;
    for (const auto& unit : *units) {
        const int type = hevc_type(rebuilt, unit);
        // Inline sets are skipped so each appears once, from the cache; units before the first
        // random-access unit keep their place ahead of the inserted sets.
        if (type == hevc_vps || type == hevc_sps || type == hevc_pps) continue;
        if (!parameter_sets_written && is_random_access(type)) {
            append_with_start_code(out, working.vps);
            append_with_start_code(out, working.sps);
            append_with_start_code(out, working.pps);
            parameter_sets_written = true;
        }
        append_with_start_code(
            out, std::span<const std::uint8_t>(rebuilt).subspan(unit.offset, unit.length));
    }
    cache = std::move(working);
    return out;
}

bool H264ContainsIdr(std::span<const std::uint8_t> bytes) {
    // The NAL type is the low five bits of the byte after 00 00 01: 0x65 gives 5.
    for (std::size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && (bytes[i + 3] & 0x1F) == 5) {
            return true;  // a 4-byte start code ends in the same 00 00 01
        }
    }
    std::size_t position = 0;
    // Length-prefixed fallback: five bytes must remain, a 4-byte length and a header byte;
    // position never passes the end since each length was checked against what is left.
    while (bytes.size() - position >= 5) {
        const std::size_t length = (static_cast<std::size_t>(bytes[position]) << 24) |
                                   (static_cast<std::size_t>(bytes[position + 1]) << 16) |
                                   (static_cast<std::size_t>(bytes[position + 2]) << 8) |
                                   static_cast<std::size_t>(bytes[position + 3]);
        position += 4;
        if (length == 0 || length > bytes.size() - position) return false;
        if ((bytes[position] & 0x1F) == 5) return true;
        position += length;
    }
    return false;
}

}  // namespace brenmarlow::client
