/*
 * Exercises the store that keeps an account, device and binding id in one file under a root
 * folder. Writing serialises the binding and replaces the file whole with private permissions,
 * loading parses it strictly, and removal tolerates a missing file. The tests also check that
 * parsing refuses any non-canonical text and that bad sizes and ids are refused. They check that
 * no operation follows a folder or link planted at the file or at a folder above it.
 */
#include "agent_service/binding/agent_binding_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/support/throwaway_root.h"
#include "tests/support/test_support.h"

namespace brenmarlow::binding {
namespace {

namespace fs = std::filesystem;

// Three distinct lowercase UUIDv4 values, reused as the known-good binding by every test below,
// including the parse test outside the fixture.
const AgentBinding paired{"0f8fad5b-d9cb-469f-a165-70867728950e",
                          "7c9e6679-7425-40de-944b-e07fc1f90ae7",
                          "16fd2706-8baf-433b-82eb-8c7fada847da"};

// Lists a folder's entry names so a test can prove a write left no extra or temporary file beside
// binding.v1; order follows the directory iterator, so only single-entry or empty results are
// compared.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

class BindingStoreTest : public ::testing::Test {
  protected:
    test_support::ThrowawayRoot machine;
    const fs::path data = machine.program_data();
    const AgentBindingRoot root = binding_root(data);
    // The tests build the expected path <program data>/Authorization/binding.v1 themselves, so
    // they can inspect the file directly rather than through the store.
    const fs::path file = data / "Authorization" / "binding.v1";
};

TEST_F(BindingStoreTest, WrittenBindingReadsBackAndIsReplacedWhole) {
    // Before any write, absence is reported as an empty optional, not as an error.
    EXPECT_EQ(load_binding(root), std::nullopt);
    write_binding_file(root, paired);
    EXPECT_EQ(test_support::file_bytes(file),
              "BRENMARLOW-AGENT-BINDING-V1\naccount_id=0f8fad5b-d9cb-469f-a165-70867728950e\n"
              "device_id=7c9e6679-7425-40de-944b-e07fc1f90ae7\n"
              "binding_id=16fd2706-8baf-433b-82eb-8c7fada847da\n");
    // 171 bytes: the 28-byte header line plus 48, 47 and 48 bytes for the three key=value lines,
    // each holding a 36-character UUID and a newline.
    EXPECT_EQ(fs::file_size(file), 171U);
    struct stat folder {}, bytes {};
    ASSERT_EQ(::lstat(file.parent_path().c_str(), &folder), 0);
    ASSERT_EQ(::lstat(file.c_str(), &bytes), 0);
    // Only permission bits are compared: the folder must be 0700 and the file 0600.
    EXPECT_EQ(folder.st_mode & 07777, 0700U);
    EXPECT_EQ(bytes.st_mode & 07777, 0600U);
    EXPECT_EQ(load_binding(root), paired);

    AgentBinding rebound = paired;
    rebound.binding_id = "9a3f1c2e-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
    write_binding_file(root, rebound);
    EXPECT_EQ(load_binding(root), rebound);
    // After the replacement exactly one entry remains, so any temporary file used during the write
    // is gone.
    EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"binding.v1"});

    remove_binding_file(root);
    EXPECT_FALSE(fs::exists(file));
    remove_binding_file(root);  // nothing there: no error
}

TEST(ParseBinding, RefusesEveryNonCanonicalText) {
    const std::string good = serialize_binding(paired);
    const std::string head = "BRENMARLOW-AGENT-BINDING-V1\n";
    const std::string rest = good.substr(head.size());
    struct Case {
        std::string text;
        std::string error;
    };
    // Each case edits the good serialization once. An empty text, a missing final newline, a CRLF
    // header or an embedded NUL fail the text check. An extra trailing newline or a lowercase
    // header fail the schema check. An empty value or a renamed first key fail the field check. An
    // uppercase UUID fails only the UUID check.
    const std::vector<Case> cases{
        {"", "Agent binding file is not canonical text."},
        {good.substr(0, good.size() - 1), "Agent binding file is not canonical text."},
        {"BRENMARLOW-AGENT-BINDING-V1\r\n" + rest, "Agent binding file is not canonical text."},
        {head + std::string("account_id=\0", 12) + "\n", "Agent binding file is not canonical text."},
        {good + "\n", "Agent binding file has an invalid schema."},
        {"brenmarlow-agent-binding-v1\n" + rest, "Agent binding file has an invalid schema."},
        {head + "account_id=\n" + rest.substr(rest.find('\n') + 1),
         "Agent binding file has an invalid field."},
        {head + "device_id=" + rest.substr(rest.find('=') + 1),
         "Agent binding file has an invalid field."},
        {head + "account_id=0F8FAD5B-D9CB-469F-A165-70867728950E\n" +
             rest.substr(rest.find('\n') + 1),
         "Agent binding contains a non-canonical UUIDv4."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(test_support::error_of<std::exception>([&] { parse_binding(c.text); }), c.error);
    }
    // The unedited serialization parses back to the same binding, so the refusals above come from
    // the edits alone.
    EXPECT_EQ(parse_binding(good), paired);
}

TEST_F(BindingStoreTest, BadSizesAndBadIdsLeaveNoFile) {
    // Sizes 0 and 513 are both refused before any parsing, so the error names the size rather than
    // the content.
    for (const std::size_t size : {std::size_t{0}, std::size_t{513}}) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << std::string(size, 'a');
        EXPECT_EQ(test_support::error_of<std::exception>([&] { load_binding(root); }), "Agent binding file size is invalid.")
            << size;
    }
    fs::remove(file);
    AgentBinding bad = paired;
    bad.device_id = "not-a-uuid";
    EXPECT_EQ(test_support::error_of<std::exception>([&] { write_binding_file(root, bad); }),
              "Agent binding contains a non-canonical UUIDv4.");
    // The invalid id was refused before anything was written, so the folder holds no file
    // afterwards.
    EXPECT_TRUE(names_in(file.parent_path()).empty());
}

TEST_F(BindingStoreTest, AFolderOrLinkAtTheFileIsRefusedAndNeverFollowed) {
    // In the link case the link points here, at a file holding a valid binding, so following the
    // link would make the load succeed.
    const fs::path target = machine.root() / "target";
    struct Case {
        std::string name;
        std::function<void()> plant;
    };
    const std::vector<Case> cases{
        {"folder", [&] { fs::create_directory(file); }},
        {"link",
         [&] {
             std::ofstream(target) << serialize_binding(paired);
             fs::create_symlink(target, file);
         }},
        {"dangling link", [&] { fs::create_symlink(machine.root() / "nowhere", file); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty data tree with only the binding folder recreated, so one
        // case's plant cannot leak into the next.
        fs::remove_all(data);
        fs::remove(target);
        ensure_binding_root(root);
        c.plant();
        EXPECT_EQ(test_support::error_of<std::exception>([&] { load_binding(root); }), "Agent binding path is unsafe.");
        EXPECT_EQ(test_support::error_of<std::exception>([&] { write_binding_file(root, paired); }),
                  "Existing Agent binding path is unsafe.");
        EXPECT_EQ(test_support::error_of<std::exception>([&] { remove_binding_file(root); }),
                  "Agent binding removal path is not a regular file.");
        // Every refused call leaves the planted entry in place and creates nothing beside it. It
        // never creates the dangling link's target and leaves the link target's bytes unchanged.
        EXPECT_TRUE(fs::exists(fs::symlink_status(file)));
        EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"binding.v1"});
        EXPECT_FALSE(fs::exists(machine.root() / "nowhere"));
        if (fs::exists(target)) EXPECT_EQ(test_support::file_bytes(target), serialize_binding(paired));
    }
}

TEST_F(BindingStoreTest, ALinkAtTheFolderOrAboveStopsEveryOperation) {
    const fs::path elsewhere = machine.root() / "elsewhere";
    // The link is placed first at the Authorization folder itself, then at the data folder above
    // it; both give the same path-component error.
    for (const fs::path& linked : {data / "Authorization", data}) {
        SCOPED_TRACE(linked);
        fs::remove_all(data);
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        fs::create_directories(linked.parent_path());
        fs::create_directory_symlink(elsewhere, linked);
        const std::string unsafe = "Agent authorization root contains an unsafe path component.";
        EXPECT_EQ(test_support::error_of<std::exception>([&] { load_binding(root); }), unsafe);
        EXPECT_EQ(test_support::error_of<std::exception>([&] { write_binding_file(root, paired); }), unsafe);
        EXPECT_EQ(test_support::error_of<std::exception>([&] { remove_binding_file(root); }), unsafe);
        // The linked-to folder stays empty, so no operation wrote through the link.
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

TEST(AgentBindingRoot, MustBeAnAbsoluteFolderAndIsNormalised) {
    EXPECT_EQ(test_support::error_of<std::exception>([] { AgentBindingRoot(""); }), "Agent binding root is empty.");
    EXPECT_EQ(test_support::error_of<std::exception>([] { AgentBindingRoot("var/lib/Authorization"); }),
              "Agent binding root must be absolute.");
    // The root is normalised lexically: x/.. collapses and the trailing slash is dropped.
    EXPECT_EQ(AgentBindingRoot("/var/lib/brenmarlow/x/../Authorization/").directory(),
              "/var/lib/brenmarlow/Authorization");
    // Parent steps above the file system root stay at the root.
    EXPECT_EQ(AgentBindingRoot("/../../Authorization").directory(), "/Authorization");
}

}  // namespace
}  // namespace brenmarlow::binding
