/*
 * Tests the build flavor manifest JSON parser, the ELF x86-64 image check and the verification of
 * a runtime folder against its manifest. ManifestText holds a valid manifest as an ordered list of
 * raw JSON members. A case edits it with set or remove and then renders it with text. parse_error
 * and error_of turn a thrown exception into its message, so each refusal is compared as a string.
 * The AgentRuntime fixture writes a complete runtime into a fresh temporary directory before each
 * test, and its tests break that folder one piece at a time.
 */
#include "agent_package/build_flavor_manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/agent_runtime_fixture.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::agent_package {
namespace {

namespace fs = std::filesystem;

// Sixty-four lowercase hex digits: the hash every approved executable gets in the valid manifest,
// and the lower-cased form an uppercase hash is expected to parse into.
const std::string hash_a(64, 'a');
// Prefix of the parser's messages; cases without a leading "!" are checked against it, while "!"
// cases expect messages that lack it.
const std::string manifest_error = "Brenmarlow build flavor manifest ";

// The manifest as an ordered list of raw JSON members, so a case can edit one and keep the rest.
struct ManifestText {
    // Each pair is a member name and its raw JSON value text, kept in insertion order so an edited
    // or reordered manifest renders exactly as the case built it.
    std::vector<std::pair<std::string, std::string>> members;

    // Builds a JSON object in the map's sorted key order; the comma is skipped only while text is
    // still the lone opening brace, so two names give {"A":"x","B":"y"} with no leading comma.
    static std::string executable_hashes(const std::map<std::string, std::string>& hashes) {
        std::string text = "{";
        for (const auto& [name, hash] : hashes) {
            text += (text.size() > 1 ? "," : "") + ("\"" + name + "\":\"" + hash + "\"");
        }
        return text + "}";
    }

    // Gives every approved runtime executable hash_a unless the caller supplies a hash for that
    // name; names in hashes that are not approved are ignored, so the result lists exactly the
    // approved set.
    static ManifestText valid(const std::map<std::string, std::string>& hashes = {}) {
        std::map<std::string, std::string> exe;
        for (const std::string_view name : approved_runtime_executables) {
            const auto given = hashes.find(std::string(name));
            exe[std::string(name)] = given == hashes.end() ? hash_a : given->second;
        }
        // Schema 5, Release, x64, with accounts and WebRTC disabled and their dependent members
        // null; webrtc_dependency holds an arbitrary JSON value that exercises a negative
        // exponent, a boolean and a string inside an array.
        return {{{"schema_version", "5"},
                 {"configuration", "\"Release\""},
                 {"architecture", "\"x64\""},
                 {"account_enabled", "false"},
                 {"account_release_config_relative_path", "null"},
                 {"account_release_config_sha256", "null"},
                 {"webrtc_enabled", "false"},
                 {"webrtc_prepared_root", "null"},
                 {"webrtc_dependency_manifest_sha256", "null"},
                 {"webrtc_dependency", "{\"a\":[1,-2.5e3,true,\"x\"]}"},
                 {"webrtc_dependency_lock_relative_path", "null"},
                 {"webrtc_dependency_lock_sha256", "null"},
                 {"runtime_dll_sha256", "{}"},
                 {"runtime_exe_sha256", executable_hashes(exe)}}};
    }

    // Overwrites the first member with this name in place, keeping its position; an unknown name
    // is appended, which is how a case adds an unsupported property.
    ManifestText& set(const std::string& name, const std::string& value) {
        for (auto& member : members) {
            if (member.first == name) {
                member.second = value;
                return *this;
            }
        }
        members.emplace_back(name, value);
        return *this;
    }
    // Drops every member with the name, so a case can produce a missing required property.
    ManifestText& remove(const std::string& name) {
        std::erase_if(members, [&](const auto& member) { return member.first == name; });
        return *this;
    }
    // Puts each member on its own line after a newline and one space, so the first member renders
    // as "{\n \"schema_version\": 5"; the byte offsets in the JSON error cases depend on this
    // exact layout.
    std::string text() const {
        std::string out = "{";
        for (const auto& [name, value] : members) {
            out += (out.size() > 1 ? ",\n " : "\n ") + ("\"" + name + "\": " + value);
        }
        return out + "\n}";
    }
};

// Returns what() of any std::exception the action throws, or the "(no error)" marker when it
// returns normally; exceptions not derived from std::exception propagate.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

std::string parse_error(const std::string& text) {
    return error_of([&] { parse_build_flavor_manifest(text); });
}

// Depth levels of empty nested arrays; for example, nested(2) gives "[[]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Reversing the members shows that member order is free, and the uppercase hash for
// BrenmarlowClient comes back lower-cased as hash_a. A 64-deep array is still within the nesting
// limit, and seven is the size of the approved executable set.
TEST(BuildFlavorManifest, AValidManifestParsesInAnyOrderWithHashesLowerCased) {
    std::string upper(64, 'A');
    ManifestText text = ManifestText::valid({{"BrenmarlowClient", upper}});
    std::reverse(text.members.begin(), text.members.end());
    text.set("webrtc_prepared_root", nested(64));
    const BuildFlavorManifest manifest = parse_build_flavor_manifest(text.text());
    EXPECT_EQ(manifest.schema_version, 5U);
    EXPECT_EQ(manifest.configuration, "Release");
    EXPECT_FALSE(manifest.account_enabled);
    EXPECT_EQ(manifest.runtime_exe_sha256.size(), 7U);
    EXPECT_EQ(manifest.runtime_exe_sha256.at("BrenmarlowClient"), hash_a);

    // Enabling accounts needs both a path and a 64-digit hash, and the path comes back without its
    // JSON quotes.
    const BuildFlavorManifest accounts = parse_build_flavor_manifest(
        ManifestText::valid()
            .set("account_enabled", "true")
            .set("account_release_config_relative_path", "\"config/release.json\"")
            .set("account_release_config_sha256", "\"" + std::string(64, 'f') + "\"")
            .text());
    EXPECT_EQ(accounts.account_release_config_relative_path, "config/release.json");
}

TEST(BuildFlavorManifest, RefusedManifestsSayWhy) {
    const auto with = [](const std::string& name, const std::string& value) {
        return ManifestText::valid().set(name, value).text();
    };
    // Enables accounts and sets path and hash verbatim as raw JSON, so a case can pass null or a
    // malformed value.
    const auto accounts = [](const std::string& path, const std::string& hash) {
        return ManifestText::valid()
            .set("account_enabled", "true")
            .set("account_release_config_relative_path", path)
            .set("account_release_config_sha256", hash)
            .text();
    };
    // Quoted JSON string of 64 zeros, a hash that passes the format check.
    const std::string good_hash = "\"" + std::string(64, '0') + "\"";
    // eight ends as the approved names plus an unapproved BrenmarlowExtra; six is the approved set
    // minus BrenmarlowServer.
    std::map<std::string, std::string> eight;
    for (const std::string_view name : approved_runtime_executables) {
        eight[std::string(name)] = hash_a;
    }
    std::map<std::string, std::string> six = eight;
    six.erase("BrenmarlowServer");
    eight["BrenmarlowExtra"] = hash_a;

    // In the rendered text the schema_version value starts at zero-based byte 21: the brace, a
    // newline, a space, the 16-byte quoted name, a colon and a space. So "05" fails there, "5.0"
    // fails at the dot on byte 22, and the 20-digit 2^64 overflows at its last digit on byte 40.
    // The duplicate configuration object lacks every other required member, yet it reports the
    // repeat. An uppercase account hash is refused, unlike executable hashes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {with("schema_version", "05"), "is invalid JSON at byte 21: integer has a leading zero"},
        {with("schema_version", "5.0"), "is invalid JSON at byte 22: expected ','"},
        {with("schema_version", "18446744073709551616"),
         "is invalid JSON at byte 40: integer is out of range"},
        {with("schema_version", "4"), "schema_version must be 5."},
        {with("configuration", "\"release\""),
         "!Agent packages require a Release Brenmarlow build flavor."},
        {with("architecture", "\"arm64\""),
         "!Agent packages require an x64 Brenmarlow build flavor."},
        {with("webrtc_future", "1"), "contains an unsupported property: webrtc_future"},
        {with("webrtc_prepared_root", nested(66)), "nesting is too deep"},
        {ManifestText::valid().text() + " {}", "has trailing JSON data."},
        {ManifestText::valid().remove("webrtc_dependency").text(),
         "is missing required property: webrtc_dependency"},
        {"{\"configuration\": \"Release\", \"configuration\": \"Release\"}",
         "repeats property: configuration"},
        {with("runtime_dll_sha256", "{\"datachannel.dll\": " + good_hash + "}"),
         "contains an unapproved runtime DLL: datachannel.dll"},
        {with("webrtc_enabled", "true"),
         "!WebRTC Brenmarlow build flavor runtime DLL allowlist is not exact."},
        {with("runtime_exe_sha256", ManifestText::executable_hashes(eight)),
         "contains an unapproved runtime executable: BrenmarlowExtra"},
        {with("runtime_exe_sha256", ManifestText::executable_hashes(six)),
         "runtime executable allowlist is not exact."},
        {with("runtime_exe_sha256", "{\"BrenmarlowClient\": \"abc\"}"),
         "contains an invalid SHA-256 for BrenmarlowClient."},
        {with("runtime_exe_sha256",
              "{\"BrenmarlowClient\": " + good_hash + ", \"BrenmarlowClient\": " + good_hash + "}"),
         "repeats a runtime executable name."},
        {accounts("\"config/release.json\"", "\"" + std::string(64, 'F') + "\""),
         "!Account-enabled Brenmarlow build flavor has an invalid account release config SHA-256."},
        {accounts("null", good_hash),
         "!Account-enabled Brenmarlow build flavor has an invalid account release config path."},
        {with("account_release_config_sha256", good_hash),
         "!Account-disabled Brenmarlow build flavor must not contain account release config "
         "identity."},
        {with("configuration", "\"a\\ud800x\""), "high surrogate is missing its low surrogate"},
        {with("configuration", "\"\\udc00\""), "unexpected low surrogate"},
        {with("configuration", "\"\\u12\""), "invalid Unicode escape"},
        {with("configuration", "\"\\q\""), "invalid string escape"},
        {with("configuration", "\"a\tb\""), "unescaped control character in string"},
        {with("account_enabled", "yes"), "expected boolean"},
        {with("webrtc_dependency", "[1.]"), "invalid fraction"},
        {with("webrtc_dependency", "[1e+]"), "invalid exponent"},
        {with("webrtc_dependency", "nul"), "invalid literal"},
    };
    // A leading "!" marks a complete message with no manifest prefix, and JSON position errors
    // must equal the prefix plus the text exactly. Every other case only needs the prefix and the
    // expected ending, which leaves the middle of the message free.
    for (const auto& [text, expected] : cases) {
        const std::string error = parse_error(text);
        if (expected.starts_with("!")) {
            EXPECT_EQ(error, expected.substr(1)) << text;
        } else if (expected.find("invalid JSON at byte") != std::string::npos) {
            EXPECT_EQ(error, manifest_error + expected) << text;
        } else {
            EXPECT_TRUE(error.starts_with(manifest_error) && error.ends_with(expected))
                << text << "\n -> " << error;
        }
    }
}

TEST(BuildFlavorManifest, ReleaseConfigPathRule) {
    // The accepted paths show that nested folders and '-', '_' and '.' inside names are allowed.
    for (const char* good : {"config/release.json", "config/a-b_c/d.1.json"}) {
        EXPECT_TRUE(is_valid_release_config_path(good)) << good;
    }
    // Each path is refused for one thing: an empty component, a dot segment, a space, a name that
    // is only .json, an uppercase folder or another extension.
    for (const char* bad : {"config//a.json", "config/../a.json", "config/./a.json",
                            "config/a b.json", "config/.json", "Config/a.json", "config/a.txt"}) {
        EXPECT_FALSE(is_valid_release_config_path(bad)) << bad;
    }
}

// Offsets follow the ELF64 header: byte 4 is the class (1 means 32-bit) and byte 5 the data
// encoding (2 means big-endian). Bytes 16 and 18 start e_type and e_machine, where 1 is a
// relocatable object and 183 is AArch64, and byte 56 starts e_phnum. A 63-byte copy is shorter
// than the 64-byte header, and the 64-byte copy keeps the header but cuts off the program header
// table. Every refusal gives one message naming the program passed in.
TEST(ElfImage, OnlyX8664ElfExecutablesPass) {
    const Bytes self = test_support::small_real_program();
    EXPECT_NO_THROW(validate_x64_elf_image(self, "BrenmarlowClient"));

    // Copies only the first 4096 bytes before the edit, so the test program must be at least that
    // long.
    const auto edited = [&](std::size_t at, std::uint8_t value) {
        Bytes bytes(self.begin(), self.begin() + 4096);
        bytes[at] = value;
        return bytes;
    };
    // MZ starts a PE image, which must be refused before any ELF field is read.
    Bytes pe(128, 0);
    pe[0] = 'M';
    pe[1] = 'Z';
    Bytes truncated_table = self;
    truncated_table.resize(64);
    const std::vector<std::pair<std::string, Bytes>> bad = {
        {"32-bit", edited(4, 1)},
        {"big-endian", edited(5, 2)},
        {"ARM", edited(18, 183)},
        {"relocatable object", edited(16, 1)},
        {"no program headers", edited(56, 0)},
        {"short header", Bytes(self.begin(), self.begin() + 63)},
        {"program headers past the end", truncated_table},
        {"PE", pe},
    };
    for (const auto& [what, bytes] : bad) {
        EXPECT_EQ(error_of([&image = bytes] { validate_x64_elf_image(image, "BrenmarlowShare"); }),
                  "BrenmarlowShare is not a valid ELF64 x86-64 executable.")
            << what;
    }
}

// SetUp writes a complete runtime folder into a new temporary directory before each test and keeps
// the program bytes it wrote, so every test starts from a folder that verifies.
class AgentRuntime : public ::testing::Test {
  protected:
    void SetUp() override { program_ = test_support::write_agent_runtime(dir()); }

    static void write(const fs::path& path, const Bytes& bytes) {
        test_support::write_bytes(path, bytes);
    }
    fs::path dir() const { return directory_.path(); }
    std::string verify_error() {
        return error_of([&] { verify_agent_runtime_flavor(dir()); });
    }

    test_support::TemporaryDirectory directory_;
    Bytes program_;
};

// Only the manifest counts as a runtime file, and four of the seven approved programs are carried
// with their bytes.
TEST_F(AgentRuntime, VerifiedRuntimeCarriesTheManifestAndTheFourPrograms) {
    const VerifiedAgentRuntime runtime = verify_agent_runtime_flavor(dir());
    ASSERT_EQ(runtime.runtime_files.size(), 1U);
    EXPECT_EQ(runtime.runtime_files[0].path, "BrenmarlowBuildFlavor.json");
    EXPECT_EQ(runtime.executables.size(), 4U);
    EXPECT_EQ(runtime.executables.at("BrenmarlowAgentService"), program_);

    // A private-runtime folder supplies the programs in place of the runtime folder's own.
    fs::create_directory(dir() / "private-runtime");
    // An empty private-runtime folder already takes over the lookup, so verification fails on
    // BrenmarlowClient until the packaged programs are moved into it.
    EXPECT_EQ(verify_error(),
              "required Agent payload executable BrenmarlowClient was not found as a regular "
              "non-reparse file.");
    for (const std::string_view name : packaged_runtime_executables) {
        fs::rename(dir() / name, dir() / "private-runtime" / name);
    }
    EXPECT_EQ(verify_agent_runtime_flavor(dir()).executables.size(), 4U);
}

TEST_F(AgentRuntime, RefusesWhatIsNotTheApprovedRegularFile) {
    // Checks the hash helper against a fixed digest of the three bytes abc, in the lowercase hex
    // form the manifest hashes use.
    EXPECT_EQ(sha256_file(Bytes{'a', 'b', 'c'}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // Flipping the lowest bit of the last byte keeps the size but changes the hash.
    Bytes changed = program_;
    changed.back() ^= 1;
    write(dir() / "BrenmarlowShare", changed);
    EXPECT_EQ(verify_error(), "Agent runtime executable hash mismatch: BrenmarlowShare");

    fs::remove(dir() / "BrenmarlowShare");
    // A symbolic link is refused even though its target is an approved program.
    fs::create_symlink(dir() / "BrenmarlowClient", dir() / "BrenmarlowShare");
    EXPECT_EQ(verify_error(),
              "required Agent payload executable BrenmarlowShare was not found as a regular "
              "non-reparse file.");

    // BrenmarlowShare is still a link here, yet the message is about private-runtime, so the
    // private-runtime path is checked before the executables.
    write(dir() / "private-runtime", Bytes{1});
    EXPECT_EQ(verify_error(), "Agent private runtime path is not a regular non-reparse directory.");

    fs::remove(dir() / build_flavor_manifest_name);
    // Likewise the manifest is checked before private-runtime, and a directory under its name
    // gives a different message from its absence below.
    fs::create_directory(dir() / build_flavor_manifest_name);
    EXPECT_EQ(verify_error(),
              "Brenmarlow build flavor manifest was not found as a regular non-reparse file.");
    fs::remove(dir() / build_flavor_manifest_name);
    EXPECT_EQ(verify_error(),
              "Brenmarlow build flavor manifest was not found next to the Agent runtime.");
}

// The valid manifest has an empty runtime_dll_sha256, so any DLL name is refused as not approved
// whatever its bytes, and an executable outside the approved set is refused by name.
TEST_F(AgentRuntime, ALibraryIsNeverApproved) {
    BuildFlavorManifest manifest = parse_build_flavor_manifest(ManifestText::valid().text());
    EXPECT_EQ(error_of([&] { verify_runtime_dll_hash(manifest, "libcrypto.so.3", program_); }),
              "Agent runtime DLL is not approved by the build flavor: libcrypto.so.3");
    EXPECT_EQ(
        error_of([&] { verify_runtime_executable_hash(manifest, "BrenmarlowOther", program_); }),
        "Agent runtime executable is not approved by the build flavor: BrenmarlowOther");
}

}  // namespace
}  // namespace brenmarlow::agent_package
