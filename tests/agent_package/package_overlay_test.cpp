/*
 * Checks the agent package helpers from the outside: path safety, the validators for payload sets
 * and whole overlays, the text manifest, and the binary overlay that is appended to an installer.
 * Small helpers build named files and turn the first std::invalid_argument into its message, so
 * each refusal can be compared as text. A little-endian reader lets the overlay bytes be walked by
 * hand, the way an installer would read them. The overlay test feeds the manifest test's output
 * back in as the package.manifest entry, so the two formats are checked together.
 */
#include "agent_package/package_overlay.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brenmarlow::agent_package {
namespace {

// The content defaults to one byte, so a file passes the empty-file checks unless a case clears
// it.
PackageFile file(const std::string& path, const std::string& content = "x") {
    return {path, Bytes(content.begin(), content.end())};
}

// Builds one file per required name, each holding the distinct, non-empty text "content of
// <name>". For client.public.conf that is 11 + 18 = 29 bytes, which is the size the manifest test
// expects.
std::vector<PackageFile> required_payload() {
    std::vector<PackageFile> files;
    for (const std::string_view name : required_payload_names) {
        files.push_back(file(std::string(name), "content of " + std::string(name)));
    }
    return files;
}

// Only std::invalid_argument is turned into text. Any other exception escapes and fails the test,
// and a call that throws nothing gives "(no error)", the marker the success cases expect.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "(no error)";
}

// Reads little-endian: the loop starts at the highest byte, so the bytes 01 00 00 00 00 00 00 00
// give 1. It reads at..at+7 with no bounds check, so callers must stay inside the vector.
std::uint64_t read_u64(const Bytes& bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
    }
    return value;
}

TEST(PackagePaths, SafeRelativePaths) {
    // Backslashes are accepted inside a path, but not at its start.
    for (const char* safe : {"a/b.so", "dir\\file", "\xe5\x90\xaf"}) {
        EXPECT_TRUE(is_safe_package_path(safe)) << safe;
    }
    // Each refused form breaks one rule: it is empty, rooted with either slash, has a colon
    // anywhere, has an empty, "." or ".." segment, ends in a slash, or holds a control character.
    for (const char* unsafe :
         {"", "/x", "\\x", "C:x", "a:b", "a//b", "a/", "./a", "a/../b", "a\tb", ".."}) {
        EXPECT_FALSE(is_safe_package_path(unsafe)) << unsafe;
    }
}

TEST(PackageValidators, RefuseWhatAnInstallerMustNotPlace) {
    const auto with = [](std::vector<PackageFile> files, PackageFile extra) {
        files.push_back(std::move(extra));
        return files;
    };
    // server.token is the second required name, so erasing index 1 leaves it missing and clearing
    // index 1 leaves it empty.
    std::vector<PackageFile> missing_token = required_payload();
    missing_token.erase(missing_token.begin() + 1);
    std::vector<PackageFile> empty_token = required_payload();
    empty_token[1].bytes.clear();
    // Seventeen copies of one name hit the count check before the duplicate check, so the count
    // message is expected here, not the duplicate one.
    std::vector<PackageFile> seventeen(17, file("server.token"));

    // Payloads may not include the launcher name or package.manifest; transport.secret is the one
    // extra name that passes here.
    const std::vector<std::pair<std::vector<PackageFile>, std::string>> payload_cases = {
        {{}, "agent package manifest payload count is invalid."},
        {seventeen, "agent package manifest payload count is invalid."},
        {with(required_payload(), file("BrenmarlowLauncher")),
         "agent package manifest payload path is unapproved: BrenmarlowLauncher"},
        {with(required_payload(), file("package.manifest")),
         "agent package manifest payload path is unapproved: package.manifest"},
        {with(required_payload(), file("../server.token")),
         "agent package manifest payload path is unapproved: ../server.token"},
        {with(required_payload(), file("server.token")),
         "agent package manifest contains a duplicate payload path: server.token"},
        {empty_token, "agent package manifest contains an empty payload: server.token"},
        {missing_token, "agent package manifest is missing required payload: server.token"},
        {with(required_payload(), file("transport.secret")), "(no error)"},
    };
    // The init-capture binds a reference to each case's vector, so the lambda copies nothing.
    for (const auto& [files, expected] : payload_cases) {
        EXPECT_EQ(error_of([&payload = files] { validate_package_manifest_payloads(payload); }),
                  expected);
    }

    // The overlay's own path and manifest checks come first, and only then are the remaining files
    // validated as payloads. That is why C:/x gets the overlay message, and why the two-file case
    // fails with the payload message naming client.public.conf, the first required name.
    const std::vector<std::pair<std::vector<PackageFile>, std::string>> overlay_cases = {
        {required_payload(), "agent package overlay is missing package.manifest."},
        {with(with(required_payload(), file("package.manifest")), file("package.manifest")),
         "agent package overlay contains a duplicate path: package.manifest"},
        {with(required_payload(), file("package.manifest", "")),
         "agent package overlay contains an empty file: package.manifest"},
        {with(required_payload(), file("C:/x")), "agent package overlay path is unapproved: C:/x"},
        {{file("server.token"), file("package.manifest")},
         "agent package manifest is missing required payload: client.public.conf"},
        {with(required_payload(), file("package.manifest")), "(no error)"},
    };
    for (const auto& [files, expected] : overlay_cases) {
        EXPECT_EQ(error_of([&overlay = files] { validate_package_overlay(overlay); }), expected);
    }
}

TEST(PackageManifest, ListsEachPayloadFileWithItsSizeAndLowerCaseHash) {
    std::vector<PackageFile> payload = required_payload();
    payload.push_back(file("transport.secret", "abc"));
    // The manifest lists files in the order given, so the appended transport.secret becomes
    // file.6.
    const std::string manifest = format_package_manifest(payload);
    EXPECT_TRUE(
        manifest.starts_with("format=brenmarlow-agent-package-v2\nfile_count=7\n"
                             "file.0.path=client.public.conf\nfile.0.size=29\n"));
    EXPECT_NE(manifest.find("file.6.path=transport.secret\nfile.6.size=3\nfile.6.sha256="
                            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"),
              std::string::npos);
    // There are two header lines, plus a path, a size and a sha256 line for each of the 7 files: 2
    // + 3 * 7 = 23 newlines.
    EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '\n'), 2 + 3 * 7);
    EXPECT_TRUE(manifest.ends_with("\n"));
}

TEST(PackageOverlay, TheFooterFindsABlockThatHoldsEveryFileInOrder) {
    std::vector<PackageFile> overlay = required_payload();
    // The manifest describes the six payload files and is appended after them, which gives seven
    // overlay entries.
    overlay.push_back(file("package.manifest", format_package_manifest(overlay)));
    // The installer only needs to be bytes; seven are enough to show that they are copied
    // unchanged to the front.
    const Bytes installer = {0x7F, 'E', 'L', 'F', 1, 2, 3};
    const Bytes program = append_package_overlay(installer, overlay);

    // The last 16 bytes are the footer: an 8-byte block length followed by the 8-byte tag checked
    // next.
    ASSERT_GT(program.size(), installer.size() + 16);
    EXPECT_TRUE(std::equal(installer.begin(), installer.end(), program.begin()));
    EXPECT_EQ(std::string(program.end() - 8, program.end()), "BMAGFTR1");
    const std::uint64_t block_length = read_u64(program, program.size() - 16);
    // With the 7-byte installer, the block runs from byte 7 up to size - 16.
    ASSERT_EQ(block_length, program.size() - 16 - installer.size());

    // Read the block back as an installer would.
    std::size_t at = installer.size();
    EXPECT_EQ(std::string(program.begin() + static_cast<std::ptrdiff_t>(at),
                          program.begin() + static_cast<std::ptrdiff_t>(at + 8)),
              "BMAGPKG1");
    // After the 8-byte tag come two 32-bit halves. The low half must be 1, and the high half is
    // the entry count, 7 here.
    EXPECT_EQ(read_u64(program, at + 8) & 0xFFFFFFFF, 1U);
    EXPECT_EQ(read_u64(program, at + 8) >> 32, overlay.size());
    at += 16;
    for (const PackageFile& expected : overlay) {
        // Each entry header is 12 bytes: a 4-byte path length, taken as the low half of the 8
        // bytes read here, then an 8-byte data length at at + 4.
        const auto path_length = static_cast<std::size_t>(read_u64(program, at) & 0xFFFFFFFF);
        const auto data_length = static_cast<std::size_t>(read_u64(program, at + 4));
        at += 12;
        EXPECT_EQ(std::string(program.begin() + static_cast<std::ptrdiff_t>(at),
                              program.begin() + static_cast<std::ptrdiff_t>(at + path_length)),
                  expected.path);
        at += path_length;
        EXPECT_EQ(Bytes(program.begin() + static_cast<std::ptrdiff_t>(at),
                        program.begin() + static_cast<std::ptrdiff_t>(at + data_length)),
                  expected.bytes);
        at += data_length;
    }
    // Ending exactly at the footer shows that the entries fill the block, with nothing between or
    // after them.
    EXPECT_EQ(at, program.size() - 16);

    // Without its manifest entry the overlay is refused by append itself, with the same message
    // validate_package_overlay gives.
    overlay.pop_back();
    EXPECT_EQ(error_of([&] { append_package_overlay(installer, overlay); }),
              "agent package overlay is missing package.manifest.");
}

}  // namespace
}  // namespace brenmarlow::agent_package
