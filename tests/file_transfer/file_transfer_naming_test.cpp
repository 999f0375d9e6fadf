/*
 * Pins down, case by case, the naming rules the receiver relies on. It covers how a sender's path
 * becomes a file name every receiver accepts, how a name that is not UTF-8 is refused, and how a
 * final path is kept inside the receive folder. It also covers how dot files and numbered copies
 * are named within a byte limit, and how frame types map to message names. Each test feeds
 * table-driven inputs to one function and compares exact strings.
 */
#include "file_transfer/file_transfer_naming.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "file_transfer/file_transfer_receiver.h"
#include "tests/support/test_support.h"

namespace brenmarlow::client {
namespace {

// The table shows the directory part dropped, runs of dots broken up with underscores (two dots
// keep one, four become "._._"), and characters such as colon, question mark, tab, quote and pipe
// turned into underscores. Trailing dots and spaces are trimmed. Stems such as CON, com1 and nul,
// in any case and with any extension, are replaced by "file", while COM0 and LPT10 are kept. An
// empty result also becomes "file".
TEST(SanitizeFileName, CleansNamesSoEveryReceiverAcceptsThem) {
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/home/u/CON.txt", "file"},
        {"report..final.txt", "report._final.txt"},
        {"a...b", "a._.b"},
        {"a....b", "a._._b"},
        {"dir/a:b?.txt", "a_b_.txt"},
        {"name. ", "name"},
        {"COM0", "COM0"},
        {"com1.log", "file"},
        {"nul.tar.gz", "file"},
        {"LPT10", "LPT10"},
        {"tab\tand\"quote|pipe", "tab_and_quote_pipe"},
        {"...", "._"},
        {"", "file"},
        {"/tmp/.", "file"},
        {"报告 2024.txt", "报告 2024.txt"},
    };
    // The input path is streamed after the check so a failing row names itself in the output.
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_file_name(c.path), c.expected) << c.path;
    }
}

// Each name here must make sanitize_file_name throw a std::system_error carrying EILSEQ;
// ADD_FAILURE flags the case where it returns normally instead.
TEST(SanitizeFileName, NameThatIsNotUtf8FailsWithIllegalSequence) {
    for (const char* bad :
         {"caf\xE9.txt", "\xC0\xAF.txt", "\xED\xA0\x80.txt", "a\xF4\x90\x80\x80"}) {
        try {
            sanitize_file_name(std::string("/tmp/") + bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), EILSEQ);
        }
    }
}

// Containment goes by whole path elements: "/srv/inbox" shares the text prefix "/srv/in" but is
// outside it. A trailing slash on the folder makes no difference, the folder counts as within
// itself, and a parent is not within its child.
TEST(PathIsWithin, ComparesWholeElements) {
    EXPECT_TRUE(path_is_within("/srv/in/a.txt", "/srv/in"));
    EXPECT_TRUE(path_is_within("/srv/in/a.txt", "/srv/in/"));
    EXPECT_TRUE(path_is_within("/srv/in", "/srv/in"));
    EXPECT_FALSE(path_is_within("/srv/inbox/a.txt", "/srv/in"));
    EXPECT_FALSE(path_is_within("/srv", "/srv/in"));
    EXPECT_FALSE(path_is_within("/other/a.txt", "/srv/in"));
}

// Parent steps, a bare "." or "..", and an absolute name must all throw std::invalid_argument with
// the same message, so a received name never resolves to the folder itself or above it.
TEST(ResolveReceivedFilePath, StaysInsideItsFolder) {
    EXPECT_EQ(resolve_received_file_path("/srv/in", "a.txt"), "/srv/in/a.txt");
    for (const char* escape : {"../a.txt", "..", ".", "/etc/passwd"}) {
        EXPECT_EQ(test_support::error_of<std::invalid_argument>(
                      [&] { resolve_received_file_path("/srv/in", escape); }),
                  "File transfer final path is outside receive directory.")
            << escape;
    }
}

TEST(ReceivedFileName, DotFilesAreRenamedAndCopiesNumbered) {
    const struct {
        const char* name;
        std::uint32_t copy;
        const char* expected;
    } cases[] = {
        {"a.txt", 1, "a.txt"},
        {"a.txt", 2, "a (2).txt"},
        {"a", 3, "a (3)"},
        {"archive.tar.gz", 2, "archive.tar (2).gz"},
        {".bash_aliases", 1, "_.bash_aliases"},
        {".bashrc", 2, "_ (2).bashrc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(received_file_name_candidate(c.name, c.copy), c.expected)
            << c.name << " " << c.copy;
    }
}

TEST(ReceivedFileName, LongNamesAreCutAtACharacterBoundary) {
    std::string name;
    for (int i = 0; i < 100; ++i) name += "漢";  // 300 bytes
    name += ".txt";
    // The plain name leaves room for ".<8 hex>.part"; every copy fits on its own.
    EXPECT_LE(received_file_name_candidate(name, 1).size() + 14, max_received_name_bytes);
    for (std::uint32_t copy : {1U, 2U, 9999U}) {
        const std::string candidate = received_file_name_candidate(name, copy);
        EXPECT_LE(candidate.size(), max_received_name_bytes) << copy;
        // The candidate stays valid UTF-8 only if the cut falls between the three-byte characters,
        // and it must keep its ".txt" extension.
        EXPECT_NO_THROW(require_utf8_file_name(candidate)) << candidate;
        EXPECT_TRUE(candidate.ends_with(".txt"));
    }
    // An extension so long that only one byte is left for a stem whose character takes two:
    // the name stays whole rather than become a hidden ".xxx".
    const std::string hidden = "é." + std::string(239, 'x');
    for (std::uint32_t copy : {1U, 2U}) {
        const std::string candidate = received_file_name_candidate(hidden, copy);
        EXPECT_TRUE(candidate.starts_with("é.xxx")) << candidate;
        // Only the plain name, copy 1, has to leave the 14 bytes for the partial suffix; a
        // numbered copy only has to fit the limit.
        EXPECT_LE(candidate.size() + (copy == 1 ? 14 : 0), max_received_name_bytes);
    }
}

// Types 7 to 10 are the four file-transfer frames; any other value, such as 4, maps to
// "file-unknown".
TEST(FileTransferMessageName, NamesEachFrameType) {
    EXPECT_EQ(file_transfer_message_name(7), "file-start");
    EXPECT_EQ(file_transfer_message_name(8), "file-chunk");
    EXPECT_EQ(file_transfer_message_name(9), "file-complete");
    EXPECT_EQ(file_transfer_message_name(10), "file-cancel");
    EXPECT_EQ(file_transfer_message_name(4), "file-unknown");
}

}  // namespace
}  // namespace brenmarlow::client
