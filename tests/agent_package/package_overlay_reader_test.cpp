/*
 * Checks the package overlay a program carries: a block of named payload files, appended after the
 * program bytes and found through a trailing footer. One of those files is a package.manifest that
 * lists the others. The helpers build the block byte by byte, so cases can produce layouts and
 * names the real writer would refuse. read_package_overlay must return no value for any structural
 * defect, and parse_package_manifest must give a distinct message per defect.
 * validate_overlay_against_manifest must match each shipped payload to its manifest entry by path,
 * length and SHA-256.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "agent_package/package_overlay.h"
#include "tests/support/test_support.h"

namespace brenmarlow::agent_package {
namespace {

// A payload file whose bytes are the characters of content.
PackageFile file(const std::string& path, const std::string& content) {
    return {path, Bytes(content.begin(), content.end())};
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One file per required payload name, each with different content so that swapping two payloads
// changes their hashes.
std::vector<PackageFile> payload() {
    std::vector<PackageFile> files;
    for (const std::string_view name : required_payload_names) {
        files.push_back(file(std::string(name), "content of " + std::string(name)));
    }
    return files;
}

// The manifest is formatted from the files before it is appended, so it lists every payload but
// not itself, and it ends up as the last entry.
std::vector<PackageFile> overlay_of(std::vector<PackageFile> files) {
    files.push_back(file("package.manifest", format_package_manifest(files)));
    return files;
}

// Writes the low width bytes of value, least significant first; put_le(out, 0x0102, 4) appends 02
// 01 00 00.
void put_le(Bytes& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// A raw block, so that the tests can write what the writer refuses to.
struct RawEntry {
    std::string path;
    std::string data;
};
// Layout: the magic BMAGPKG1, a 4-byte version and a 4-byte entry count, then for each entry a
// 4-byte path length, an 8-byte data length, the path and the data. count is written as given,
// whatever the number of entries, so mismatched counts can be built.
Bytes raw_block(const std::vector<RawEntry>& entries, std::uint32_t count,
                std::uint32_t version = 1) {
    Bytes block = bytes_of("BMAGPKG1");
    put_le(block, version, 4);
    put_le(block, count, 4);
    for (const RawEntry& entry : entries) {
        put_le(block, entry.path.size(), 4);
        put_le(block, entry.data.size(), 8);
        block.insert(block.end(), entry.path.begin(), entry.path.end());
        block.insert(block.end(), entry.data.begin(), entry.data.end());
    }
    return block;
}
// Appends the 16-byte footer, the 8-byte block length followed by BMAGFTR1, so a reader finds the
// block by stepping back from the end of the program.
Bytes with_footer(Bytes program, std::uint64_t block_length) {
    put_le(program, block_length, 8);
    const std::string magic = "BMAGFTR1";
    program.insert(program.end(), magic.begin(), magic.end());
    return program;
}
// Puts the block after a short program prefix and closes it with a footer whose length is exactly
// the block's.
Bytes program_of(const Bytes& block) {
    Bytes program = bytes_of("\x7F" "ELF template");
    program.insert(program.end(), block.begin(), block.end());
    return with_footer(program, block.size());
}
// Copies each file's bytes into a string so entries can be edited as text.
std::vector<RawEntry> raw_entries(const std::vector<PackageFile>& files) {
    std::vector<RawEntry> entries;
    for (const PackageFile& f : files) {
        entries.push_back({f.path, std::string(f.bytes.begin(), f.bytes.end())});
    }
    return entries;
}
// A valid overlay whose entry named `path` is renamed to `renamed`.
Bytes renamed_entry(const std::string& path, const std::string& renamed) {
    // Every entry with that path is renamed while the manifest inside still lists the old names,
    // and the count stays the same.
    std::vector<RawEntry> entries = raw_entries(overlay_of(payload()));
    for (RawEntry& entry : entries) {
        if (entry.path == path) {
            entry.path = renamed;
        }
    }
    return program_of(raw_block(entries, static_cast<std::uint32_t>(entries.size())));
}

// Captures the std::runtime_error message; the cases expect "no error" when the call returns
// normally.
template <typename Call>
std::string error_of(Call call) {
    return test_support::error_of<std::runtime_error>(call);
}

// An optional transport.secret payload is included; entries come back in writing order with
// identical bytes, and the result validates against its own manifest.
TEST(PackageOverlayReader, ReadsBackWhatTheWriterAppends) {
    std::vector<PackageFile> files = payload();
    files.push_back(file("transport.secret", "s"));
    const std::vector<PackageFile> overlay = overlay_of(files);
    const auto read = read_package_overlay(append_package_overlay(bytes_of("template"), overlay));
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->size(), overlay.size());
    for (std::size_t i = 0; i < overlay.size(); ++i) {
        EXPECT_EQ((*read)[i].path, overlay[i].path);
        EXPECT_EQ((*read)[i].bytes, overlay[i].bytes);
    }
    EXPECT_EQ(error_of([&] { validate_overlay_against_manifest(*read); }), "no error");
}

TEST(PackageOverlayReader, AnyStructuralDefectIsNoOverlay) {
    // Each case below changes this valid set of entries in one way.
    const std::vector<RawEntry> good = raw_entries(overlay_of(payload()));
    const auto count = static_cast<std::uint32_t>(good.size());
    const Bytes good_block = raw_block(good, count);

    Bytes extra_byte = good_block;
    extra_byte.push_back('x');
    Bytes data_past_footer = good_block;
    // The last entry claims one byte more than the block holds.
    const std::size_t last_length_at =
        good_block.size() - good.back().data.size() - good.back().path.size() - 8;
    // The offset is the end of the block minus the last entry's data, its path and its 8-byte
    // length field. That is the low byte of the little-endian length; for package.manifest with D
    // data bytes it is size - D - 16 - 8.
    ++data_past_footer[last_length_at];
    // Pads with repeats of transport.secret until there are 18 entries.
    std::vector<RawEntry> eighteen = good;
    while (eighteen.size() < 18) {
        eighteen.push_back({"transport.secret", "s"});
    }
    // The first required payload is left with zero bytes.
    std::vector<RawEntry> empty_payload = good;
    empty_payload.front().data.clear();
    // Adds a datachannel.dll entry, and its case raises the count to cover it, so only the name is
    // at fault.
    std::vector<RawEntry> half_webrtc = good;
    half_webrtc.push_back({"datachannel.dll", "d"});

    // For "block length before the file", "tiny" plus the 16-byte footer is 20 bytes, so a 5-byte
    // block would start at 20 - 16 - 5 = -1. Each renamed entry is refused, even one that differs
    // only in letter case.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"template without footer", bytes_of("\x7F" "ELF template without any overlay")},
        {"shorter than a footer", bytes_of("BMAGFTR1")},
        {"block length before the file", with_footer(bytes_of("tiny"), 5)},
        {"byte after the last entry", program_of(extra_byte)},
        {"data past the footer", program_of(data_past_footer)},
        {"count 0", program_of(raw_block({}, 0))},
        {"count 18", program_of(raw_block(eighteen, 18))},
        {"count beyond the block", program_of(raw_block(good, count + 1))},
        {"version 2", program_of(raw_block(good, count, 2))},
        {"empty payload", program_of(raw_block(empty_payload, count))},
        {"unknown name", program_of(raw_block(half_webrtc, count + 1))},
        {"dot dot", renamed_entry("server.token", "../server.token")},
        {"colon", renamed_entry("server.token", "C:server.token")},
        {"leading backslash", renamed_entry("server.token", "\\server.token")},
        {"empty component", renamed_entry("server.token", "a//server.token")},
        {"tab", renamed_entry("server.token", "server\t.token")},
        {"letter case", renamed_entry("server.token", "Server.token")},
        {"high bytes", renamed_entry("server.token", "server\xe2\x80\x8b.token")},
        {"no manifest", renamed_entry("package.manifest", "transport.secret")},
    };
    for (const auto& [name, program] : cases) {
        EXPECT_FALSE(read_package_overlay(program).has_value()) << name;
    }
    // The unedited block reads back, so each failure above comes from its one edit.
    EXPECT_TRUE(read_package_overlay(program_of(good_block)).has_value());
}

std::string manifest_error(const std::string& text) {
    return error_of([&] { parse_package_manifest(bytes_of(text)); });
}

std::string sha(char c) { return std::string(64, c); }

// A manifest of n entries in the writer's form, each line ending in `end`.
std::string manifest_text(std::size_t n, const std::string& end = "\n",
                          const std::string& count = "") {
    // Format line, then file_count (count replaces the number verbatim when non-empty), then path,
    // size and sha256 lines per entry. Entry i has size i + 1, so server.token at index 1 has size
    // 2, and n may not exceed the seven names.
    std::string text = "format=brenmarlow-agent-package-v2" + end + "file_count=" +
                       (count.empty() ? std::to_string(n) : count) + end;
    const std::vector<std::string> names = {
        "client.public.conf", "server.token", "BrenmarlowShare", "BrenmarlowClient",
        "BrenmarlowAgentService", "BrenmarlowBuildFlavor.json", "transport.secret"};
    for (std::size_t i = 0; i < n; ++i) {
        const std::string prefix = "file." + std::to_string(i) + ".";
        text += prefix + "path=" + names[i] + end + prefix + "size=" + std::to_string(i + 1) +
                end + prefix + "sha256=" + sha('a') + end;
    }
    return text;
}

// Accepted: LF or CRLF line ends, a zero-padded count 007 for seven entries, and a final line
// without its newline.
TEST(PackageManifestParser, AcceptsTheWritersFormAndCarriageReturns) {
    for (const std::string& text : {manifest_text(6), manifest_text(6, "\r\n"),
                                    manifest_text(7, "\n", "007"),
                                    manifest_text(6).substr(0, manifest_text(6).size() - 1)}) {
        const PackageManifest manifest = parse_package_manifest(bytes_of(text));
        ASSERT_GE(manifest.size(), 6U) << text;
        EXPECT_EQ(manifest[1].path, "server.token");
        EXPECT_EQ(manifest[1].size, 2U);
        EXPECT_EQ(manifest[1].sha256, sha('a'));
    }
    EXPECT_EQ(parse_package_manifest(bytes_of(manifest_text(7, "\n", "007"))).size(), 7U);
}

TEST(PackageManifestParser, RefusesEachDefectWithItsOwnText) {
    const std::string six = manifest_text(6);
    // Edits the first occurrence in the six-entry text; from must be present, or
    // std::string::replace throws out_of_range for the npos position.
    const auto replace = [&](const std::string& from, const std::string& to) {
        std::string text = six;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::string invalid_count = "Agent package manifest has an invalid file_count.";
    // 0x10001 is 65537 bytes, refused as too long, like the empty text. 18446744073709551622 is
    // 2^64 + 6, which would read as 6 if it wrapped, so overflow is refused rather than truncated.
    // A zero-padded count parses, yet a size of 000 reads as zero and is refused as empty. A
    // doubled carriage return leaves one in the value. Uppercase SHA-256 digits are refused here.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Agent package manifest has an invalid length."},
        {std::string(0x10001, 'x'), "Agent package manifest has an invalid length."},
        {replace("file_count=6", std::string("file_count=6\0", 13)),
         "Agent package manifest contains NUL bytes."},
        {six + "\n", "Agent package manifest contains an empty line."},
        {"\r\n" + six, "Agent package manifest contains an empty line."},
        {six + "no equals sign\n", "Agent package manifest contains a malformed field."},
        {six + "=value\n", "Agent package manifest contains a malformed field."},
        {six + "file_count=6\n", "Agent package manifest contains a duplicate field."},
        {replace("v2", "v1"),
         "Agent package manifest v1 fingerprint format is unsupported; v2 SHA-256 is required."},
        {replace("v2", "V2"), "Agent package manifest format is unsupported."},
        {replace("format=brenmarlow-agent-package-v2\n", ""),
         "Agent package manifest format is unsupported."},
        {replace("file_count=6\n", ""), "Agent package manifest is missing file_count."},
        {replace("file_count=6", "file_count="), "Agent package manifest has an empty file_count."},
        {replace("file_count=6", "file_count=+6"), invalid_count},
        {replace("file_count=6", "file_count= 6"), invalid_count},
        {replace("file_count=6", "file_count=6 "), invalid_count},
        {replace("file_count=6", "file_count=18446744073709551622"), invalid_count},
        {replace("file_count=6", "file_count=0"),
         "Agent package manifest file_count is outside the allowed payload set."},
        {manifest_text(6, "\n", "17"),
         "Agent package manifest file_count is outside the allowed payload set."},
        {six + "extra=1\n", "Agent package manifest contains missing or unapproved fields."},
        {replace("file.2.size=3", "file.9.size=3"),
         "Agent package manifest must record path, size, and SHA-256 for every payload."},
        {replace("file.5.path=BrenmarlowBuildFlavor.json", "file.5.path=package.manifest"),
         "Agent package manifest contains an unapproved payload path."},
        {replace("file.5.path=BrenmarlowBuildFlavor.json", "file.5.path=server.token"),
         "Agent package manifest contains a duplicate payload path."},
        {replace("file.0.sha256=" + sha('a'), "file.0.sha256=" + sha('A')),
         "Agent package manifest contains an invalid SHA-256 value."},
        {replace("file.0.sha256=" + sha('a') + "\n", "file.0.sha256=" + sha('a') + "\r\r\n"),
         "Agent package manifest contains an invalid SHA-256 value."},
        {replace("file.0.size=1\n", "file.0.size=1\r\r\n"),
         "Agent package manifest has an invalid payload length."},
        {replace("file.0.size=1", "file.0.size=000"),
         "Agent package manifest contains an empty payload length."},
    };
    // Each defect must produce exactly its own message; substr keeps the failure output short for
    // the 65537-byte case.
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(manifest_error(text), expected) << text.substr(0, 200);
    }
}

TEST(PackageOverlayAgainstManifest, PayloadsMustBeExactlyTheListedOnes) {
    // Ships one file set under a manifest formatted from another, so the listed and shipped
    // payloads can differ.
    const auto with_manifest_of = [](std::vector<PackageFile> listed,
                                     const std::vector<PackageFile>& shipped) {
        std::vector<PackageFile> overlay = shipped;
        overlay.push_back(file("package.manifest", format_package_manifest(listed)));
        return overlay;
    };
    // one_byte_off keeps the length and changes a byte while longer adds a byte, so the hash and
    // length mismatches are reported separately.
    std::vector<PackageFile> one_byte_off = payload();
    one_byte_off[1].bytes[0] ^= 1;
    std::vector<PackageFile> longer = payload();
    longer[1].bytes.push_back('!');
    std::vector<PackageFile> with_secret = payload();
    with_secret.push_back(file("transport.secret", "s"));
    std::vector<PackageFile> no_manifest = payload();
    std::vector<PackageFile> misnamed = payload();
    std::string text = format_package_manifest(payload());
    // 31 is the length of "path=BrenmarlowBuildFlavor.json"; the manifest then lists
    // transport.secret, which is not shipped, in place of the build flavor file, which is.
    text.replace(text.find("path=BrenmarlowBuildFlavor.json"), 31, "path=transport.secret");
    misnamed.push_back(file("package.manifest", text));

    // A missing manifest is reported with the installer's contract prefix, unlike the other
    // messages.
    const std::vector<std::pair<std::vector<PackageFile>, std::string>> cases = {
        {with_manifest_of(payload(), payload()), "no error"},
        {with_manifest_of(payload(), one_byte_off),
         "Agent package payload SHA-256 does not match package.manifest."},
        {with_manifest_of(payload(), longer),
         "Agent package payload length does not match package.manifest."},
        {with_manifest_of(payload(), with_secret),
         "Agent package manifest does not cover the exact overlay payload set."},
        {misnamed, "Agent package manifest names a payload that is not in the overlay."},
        {no_manifest,
         "Agent installer rejected the package overlay contract: agent package overlay is "
         "missing package.manifest."},
    };
    for (const auto& [overlay, expected] : cases) {
        EXPECT_EQ(error_of([&files = overlay] { validate_overlay_against_manifest(files); }),
                  expected);
    }

    // Looking up package.manifest among payloads that lack it throws the installer's missing
    // payload message.
    EXPECT_EQ(error_of([] { find_required_payload(payload(), "package.manifest"); }),
              "Agent installer is missing required payload: package.manifest");
}

}  // namespace
}  // namespace brenmarlow::agent_package
