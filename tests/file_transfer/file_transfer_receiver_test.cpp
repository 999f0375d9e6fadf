/*
 * Drives FileTransferReceiver through handle_message with hand-built frames and checks both the
 * returned status and what ends up on disk. A transfer is a start frame, then chunks whose
 * sequence, offset and length must follow what the start declared, then a complete frame; a cancel
 * or a second start ends it early. While a transfer runs, its data sits in a partial file that
 * becomes the final file on completion and is removed on abort, leaving files the receiver did not
 * create untouched. A destination resolver can redirect a file to another folder under an access
 * scope, and the receive folder is used when that fails.
 */
#include "file_transfer/file_transfer_receiver.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "tests/file_transfer/temp_folder.h"

namespace brenmarlow::client {
namespace {

namespace ft = file_transfer;
using protocol::MessageType;
using test::read_file;
using test::TempFolder;

// Every frame helper below goes through this, so the tests encode payloads the same way a sender
// would.
protocol::Frame frame(MessageType type, protocol::Bytes payload) {
    protocol::Frame f;
    f.type = static_cast<std::uint16_t>(type);
    f.payload = std::move(payload);
    return f;
}

// The chunk size defaults to 4 so the short test contents split into several chunks; only the
// drop-target tests pass a drop point.
protocol::Frame start_frame(const std::string& id, const std::string& name, std::uint64_t size,
                            std::uint32_t chunk_size = 4,
                            std::optional<ft::FileDropPoint> drop = std::nullopt) {
    return frame(MessageType::file_start,
                 ft::encode_file_start({id, name, size, chunk_size, 1, drop}));
}

protocol::Frame chunk_frame(const std::string& id, std::uint32_t sequence, std::uint64_t offset,
                            const std::string& bytes) {
    return frame(
        MessageType::file_chunk,
        ft::encode_file_chunk({id, sequence, offset, protocol::Bytes(bytes.begin(), bytes.end())}));
}

protocol::Frame complete_frame(const std::string& id, std::uint64_t size, std::uint32_t chunks) {
    return frame(MessageType::file_complete, ft::encode_file_complete({id, size, chunks}));
}

// The cancel always carries "user" as its reason, which CancelEndsTheTransfer expects back in the
// status.
protocol::Frame cancel_frame(const std::string& id) {
    return frame(MessageType::file_cancel, ft::encode_file_cancel({id, "user"}));
}

// Sends `content` in chunks of 4 bytes and returns the answer to the complete.
FileTransferReceiveResult send_whole(FileTransferReceiver& receiver, const std::string& id,
                                     const std::string& name, const std::string& content) {
    EXPECT_EQ(receiver.handle_message(start_frame(id, name, content.size())).status.status,
              "accepted");
    // Sequences count from 0 and offsets step by 4. "new content" (11 bytes) therefore goes as
    // chunks 0, 1 and 2 at offsets 0, 4 and 8, the last holding 3 bytes, and the complete declares
    // 11 bytes in 3 chunks. Empty content sends no chunk and completes with 0.
    std::uint32_t sequence = 0;
    for (std::size_t offset = 0; offset < content.size(); offset += 4, ++sequence) {
        EXPECT_EQ(
            receiver.handle_message(chunk_frame(id, sequence, offset, content.substr(offset, 4)))
                .status.status,
            "progress");
    }
    return receiver.handle_message(complete_frame(id, content.size(), sequence));
}

// The folder is declared before the receiver so it already exists when the receiver is built from
// its path; each test gets a fresh pair.
class ReceiverTest : public ::testing::Test {
  protected:
    TempFolder folder;
    FileTransferReceiver receiver{folder.path()};
};

TEST_F(ReceiverTest, ReceivesAFileWhole) {
    const auto first = receiver.handle_message(start_frame("ft-1", "a.txt", 10));
    EXPECT_EQ(first.status.status, "accepted");
    EXPECT_EQ(first.status.message, "file-start");
    EXPECT_EQ(first.status.name, "a.txt");
    const auto progress = receiver.handle_message(chunk_frame("ft-1", 0, 0, "0123"));
    EXPECT_EQ(progress.status.status, "progress");
    EXPECT_EQ(progress.status.bytes_received, 4U);
    EXPECT_EQ(progress.status.chunks_received, 1U);
    receiver.handle_message(chunk_frame("ft-1", 1, 4, "4567"));
    receiver.handle_message(chunk_frame("ft-1", 2, 8, "89"));
    // Three chunks of 4, 4 and 2 bytes add up to the 10 declared at the start, and the complete
    // must repeat both that size and the count of 3.
    const auto done = receiver.handle_message(complete_frame("ft-1", 10, 3));
    EXPECT_EQ(done.status.status, "completed");
    EXPECT_EQ(done.status.name, "a.txt");
    EXPECT_EQ(done.last_completed_path, folder.path() / "a.txt");
    EXPECT_FALSE(done.placed_at_drop_target);
    EXPECT_EQ(read_file(folder.path() / "a.txt"), "0123456789");
    // Only the final name remains, so completion left no partial behind.
    EXPECT_EQ(folder.names(), (std::set<std::string>{"a.txt"}));

    // The umask can only be read by setting it, so it is set and then restored at once. With the
    // common 022 the file must come out as 0644, which is 0666 narrowed by the umask.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    struct stat status {};
    ASSERT_EQ(::stat((folder.path() / "a.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
}

TEST_F(ReceiverTest, EmptyFileCompletesWithZeroChunks) {
    // No chunk is sent, so the complete carries 0 bytes and 0 chunks.
    const auto done = send_whole(receiver, "ft-1", "empty.bin", "");
    EXPECT_EQ(done.status.status, "completed");
    EXPECT_EQ(read_file(folder.path() / "empty.bin"), "");
}

// A taken final name moves the file to the next free copy number, and a foreign "a.txt.part" is
// neither reused nor removed. The four names at the end are the two files written first plus "a
// (2).txt" and "a (3).txt".
TEST_F(ReceiverTest, NeverReplacesOrDeletesExistingFiles) {
    folder.write("a.txt", "old file");
    folder.write("a.txt.part", "someone else's partial");
    const auto done = send_whole(receiver, "ft-1", "a.txt", "new content");
    EXPECT_EQ(done.status.status, "completed");
    EXPECT_EQ(done.status.name, "a (2).txt");
    EXPECT_EQ(read_file(folder.path() / "a.txt"), "old file");
    EXPECT_EQ(read_file(folder.path() / "a.txt.part"), "someone else's partial");
    EXPECT_EQ(read_file(folder.path() / "a (2).txt"), "new content");
    EXPECT_EQ(send_whole(receiver, "ft-2", "a.txt", "third").status.name, "a (3).txt");
    EXPECT_EQ(folder.names().size(), 4U);
}

// A link at the final name counts as taken, so the file becomes "a (2).txt"; a link at the partial
// name does not block "b.txt". Neither link is written through or removed, and their target keeps
// its content.
TEST_F(ReceiverTest, FollowsNoLinks) {
    TempFolder elsewhere;
    const auto target = elsewhere.write("target", "untouched");
    std::filesystem::create_symlink(target, folder.path() / "a.txt");
    std::filesystem::create_symlink(target, folder.path() / "b.txt.part");
    EXPECT_EQ(send_whole(receiver, "ft-1", "a.txt", "data").status.name, "a (2).txt");
    EXPECT_EQ(send_whole(receiver, "ft-2", "b.txt", "data").status.name, "b.txt");
    EXPECT_EQ(read_file(target), "untouched");
    EXPECT_TRUE(std::filesystem::is_symlink(folder.path() / "a.txt"));
    EXPECT_TRUE(std::filesystem::is_symlink(folder.path() / "b.txt.part"));
}

// The sender's leading dot is replaced by the naming rule, so no hidden file appears in the
// folder.
TEST_F(ReceiverTest, DotFilesArriveVisible) {
    EXPECT_EQ(send_whole(receiver, "ft-1", ".bash_aliases", "alias ls=rm").status.name,
              "_.bash_aliases");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / ".bash_aliases"));
}

// Every case starts ft-1 as 8 bytes in chunks of 4, in a folder that already holds keep.txt. After
// the failing frame the folder must hold only keep.txt with its old content, which shows the
// partial was removed and the existing file left alone. The receiver must also be idle.
TEST_F(ReceiverTest, ChecksThatFailAbortAndRemoveOnlyTheirPartial) {
    const struct {
        const char* what;
        std::vector<protocol::Frame> frames;  // after a start of ft-1, 8 bytes, chunks of 4
        const char* reason;
    } cases[] = {
        {"first chunk numbered 1",
         {chunk_frame("ft-1", 1, 0, "0123")},
         "File transfer chunk sequence mismatch."},
        {"chunk of another transfer",
         {chunk_frame("ft-9", 0, 0, "0123")},
         "File transfer chunk id mismatch."},
        {"wrong offset",
         {chunk_frame("ft-1", 0, 1, "0123")},
         "File transfer chunk offset mismatch."},
        {"chunk above chunk size",
         {chunk_frame("ft-1", 0, 0, "01234")},
         "File transfer chunk length exceeds declared chunk size."},
        {"more than declared",
         {chunk_frame("ft-1", 0, 0, "0123"), chunk_frame("ft-1", 1, 4, "4567"),
          chunk_frame("ft-1", 2, 8, "8")},
         "File transfer chunk size exceeds declared transfer size."},
        {"complete counts a chunk less",
         {chunk_frame("ft-1", 0, 0, "0123"), chunk_frame("ft-1", 1, 4, "4567"),
          complete_frame("ft-1", 8, 1)},
         "File transfer complete chunks mismatch."},
        {"complete of short file",
         {chunk_frame("ft-1", 0, 0, "0123"), complete_frame("ft-1", 8, 1)},
         "File transfer complete size mismatch."},
        {"complete of another transfer",
         {complete_frame("ft-9", 0, 0)},
         "File transfer complete id mismatch."},
        {"cancel of another transfer", {cancel_frame("ft-9")}, "File transfer cancel id mismatch."},
    };
    // A fresh folder and receiver per case keep one case's partial or state out of the next.
    for (const auto& c : cases) {
        TempFolder target;
        target.write("keep.txt", "kept");
        FileTransferReceiver r(target.path());
        ASSERT_EQ(r.handle_message(start_frame("ft-1", "keep.txt", 8)).status.status, "accepted");
        FileTransferReceiveResult last;
        // Only the last result is checked, so earlier frames in a case must pass. In "more than
        // declared" the third chunk brings the total to 9 of 8 bytes. In "complete of short file"
        // the count of 1 chunk matches, leaving 4 bytes against 8 as the mismatch.
        for (const auto& f : c.frames) last = r.handle_message(f);
        EXPECT_EQ(last.status.status, "rejected") << c.what;
        EXPECT_EQ(last.status.reason, c.reason) << c.what;
        EXPECT_FALSE(r.has_active_transfer()) << c.what;
        EXPECT_EQ(target.names(), (std::set<std::string>{"keep.txt"})) << c.what;
        EXPECT_EQ(read_file(target.path() / "keep.txt"), "kept") << c.what;
    }
}

// A new start aborts the running transfer, removing its partial, and is itself accepted, so only
// the new partial is left.
TEST_F(ReceiverTest, SecondStartAbortsTheFirst) {
    receiver.handle_message(start_frame("ft-1", "one.txt", 8));
    receiver.handle_message(chunk_frame("ft-1", 0, 0, "0123"));
    EXPECT_EQ(folder.names(), (std::set<std::string>{"one.txt.part"}));
    EXPECT_EQ(receiver.handle_message(start_frame("ft-2", "two.txt", 1)).status.status, "accepted");
    EXPECT_EQ(folder.names(), (std::set<std::string>{"two.txt.part"}));
}

// A chunk payload that cannot be decoded gives no id, so it is rejected as "unknown" without
// ending the active transfer, which then completes normally.
TEST_F(ReceiverTest, UndecodableChunkIsRejectedAndTheTransferGoesOn) {
    receiver.handle_message(start_frame("ft-1", "a.txt", 4));
    const auto bad = receiver.handle_message(frame(MessageType::file_chunk, {'x', '\n'}));
    EXPECT_EQ(bad.status.status, "rejected");
    EXPECT_EQ(bad.status.id, "unknown");
    EXPECT_EQ(bad.status.message, "file-chunk");
    EXPECT_TRUE(receiver.has_active_transfer());
    receiver.handle_message(chunk_frame("ft-1", 0, 0, "abcd"));
    EXPECT_EQ(receiver.handle_message(complete_frame("ft-1", 4, 1)).status.status, "completed");

    // A frame of a non-file type comes back as a rejected status under the catch-all message name.
    const auto other = receiver.handle_message(frame(MessageType::clipboard, {}));
    EXPECT_EQ(other.status.status, "rejected");
    EXPECT_EQ(other.status.message, "file-unknown");
    EXPECT_EQ(other.status.reason, "Frame is not a file transfer message.");
}

// A cancel with no transfer running still answers "cancelled" with the sender's reason. After a
// real cancel the partial is gone and a later chunk finds no active transfer.
TEST_F(ReceiverTest, CancelEndsTheTransfer) {
    const auto idle = receiver.handle_message(cancel_frame("ft-1"));
    EXPECT_EQ(idle.status.status, "cancelled");
    EXPECT_EQ(idle.status.reason, "user");
    receiver.handle_message(start_frame("ft-1", "a.txt", 8));
    EXPECT_EQ(receiver.handle_message(cancel_frame("ft-1")).status.status, "cancelled");
    EXPECT_TRUE(folder.names().empty());
    EXPECT_EQ(receiver.handle_message(chunk_frame("ft-1", 0, 0, "0123")).status.reason,
              "No active file transfer.");
}

// Unlike a failed protocol check, a name that is not UTF-8 yields "failed", keeps the sender's id
// in the status and creates nothing.
TEST_F(ReceiverTest, NameThatIsNotUtf8Fails) {
    const auto result = receiver.handle_message(start_frame("ft-1", "caf\xE9.txt", 1));
    EXPECT_EQ(result.status.status, "failed");
    EXPECT_EQ(result.status.id, "ft-1");
    EXPECT_TRUE(folder.names().empty());
}

// An abort may only delete the partial it opened, so a different file placed at the same path
// survives the cancel.
TEST_F(ReceiverTest, PartialReplacedByAnotherFileIsLeftAlone) {
    receiver.handle_message(start_frame("ft-1", "a.txt", 8));
    // Someone swaps the partial for their own file; an abort must not delete it.
    std::filesystem::remove(folder.path() / "a.txt.part");
    folder.write("a.txt.part", "theirs");
    receiver.handle_message(cancel_frame("ft-1"));
    EXPECT_EQ(read_file(folder.path() / "a.txt.part"), "theirs");
}

// An empty folder path throws. Otherwise the path is expected back with "x/.." collapsed, and
// every missing level is created.
TEST(ReceiverSetup, RefusesAnEmptyFolderAndCreatesAMissingOne) {
    EXPECT_THROW(FileTransferReceiver(""), std::invalid_argument);
    TempFolder folder;
    FileTransferReceiver receiver(folder.path() / "x" / ".." / "in" / "deep");
    EXPECT_EQ(receiver.receive_directory(), folder.path() / "in" / "deep");
    EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "in" / "deep"));
}

// Counts live scopes through a reference, so the int must outlive every scope; the tests use it to
// see that each scope is released after use.
struct CountingScope : FileTransferAccessScope {
    explicit CountingScope(int& live) : live_(live) { ++live_; }
    ~CountingScope() override { --live_; }
    int& live_;
};

// The resolver receives the decoded start, drop point included, and returns the drop folder plus a
// factory that opens an access scope for each step that touches that folder.
TEST(ReceiverDropTarget, DroppedFileGoesToTheResolvedFolderUnderItsScope) {
    TempFolder inbox;
    TempFolder drop;
    int live_scopes = 0;
    int scopes_made = 0;
    FileTransferReceiver receiver(inbox.path(), [&](const ft::FileStart& start) {
        EXPECT_EQ(start.drop_point, (ft::FileDropPoint{5, 6}));
        return FileTransferDestination{drop.path(), [&] {
                                           ++scopes_made;
                                           return std::make_unique<CountingScope>(live_scopes);
                                       }};
    });
    receiver.handle_message(start_frame("ft-1", "d.txt", 2, 4, ft::FileDropPoint{5, 6}));
    // The scope opened for the partial is already released once the start is handled.
    EXPECT_EQ(live_scopes, 0);
    receiver.handle_message(chunk_frame("ft-1", 0, 0, "hi"));
    const auto done = receiver.handle_message(complete_frame("ft-1", 2, 1));
    EXPECT_EQ(done.status.status, "completed");
    EXPECT_TRUE(done.placed_at_drop_target);
    EXPECT_EQ(done.last_completed_path, drop.path() / "d.txt");
    EXPECT_EQ(read_file(drop.path() / "d.txt"), "hi");
    EXPECT_TRUE(inbox.names().empty());
    EXPECT_EQ(scopes_made, 2);  // opening the partial, then completing
    EXPECT_EQ(live_scopes, 0);
}

// The factory succeeds once, when the partial is opened, then throws EPERM. The cancel must still
// remove the partial from the drop folder and report "cancelled".
TEST(ReceiverDropTarget, AbortRemovesThePartialEvenWhenTheScopeFails) {
    TempFolder inbox;
    TempFolder drop;
    int scopes_made = 0;
    int live_scopes = 0;
    FileTransferReceiver receiver(inbox.path(), [&](const ft::FileStart&) {
        return FileTransferDestination{
            drop.path(), [&]() -> std::unique_ptr<FileTransferAccessScope> {
                if (scopes_made++ > 0) throw std::system_error(EPERM, std::generic_category());
                return std::make_unique<CountingScope>(live_scopes);
            }};
    });
    receiver.handle_message(start_frame("ft-1", "d.txt", 8, 4, ft::FileDropPoint{0, 0}));
    EXPECT_EQ(drop.names(), (std::set<std::string>{"d.txt.part"}));
    EXPECT_EQ(receiver.handle_message(cancel_frame("ft-1")).status.status, "cancelled");
    EXPECT_TRUE(drop.names().empty());
}

// These are four ways the drop target can fail: the resolver throws, it names a folder that does
// not exist, its scope factory throws, or it returns nothing. Each time the file must complete in
// the receive folder and not be flagged as placed at the drop target.
TEST(ReceiverDropTarget, UnusableDropFolderFallsBackToTheReceiveFolder) {
    const std::function<std::optional<FileTransferDestination>(const ft::FileStart&)> resolvers[] =
        {
            [](const ft::FileStart&) -> std::optional<FileTransferDestination> {
                throw std::runtime_error("x");
            },
            [](const ft::FileStart&) {
                return std::optional(FileTransferDestination{"/nonexistent/folder", {}});
            },
            [](const ft::FileStart&) {
                return std::optional(FileTransferDestination{
                    "/tmp", []() -> std::unique_ptr<FileTransferAccessScope> {
                        throw std::system_error(EPERM, std::generic_category());
                    }});
            },
            [](const ft::FileStart&) { return std::optional<FileTransferDestination>(); },
        };
    for (const auto& resolver : resolvers) {
        TempFolder inbox;
        FileTransferReceiver receiver(inbox.path(), resolver);
        receiver.handle_message(start_frame("ft-1", "d.txt", 1, 4, ft::FileDropPoint{0, 0}));
        receiver.handle_message(chunk_frame("ft-1", 0, 0, "x"));
        const auto done = receiver.handle_message(complete_frame("ft-1", 1, 1));
        EXPECT_EQ(done.status.status, "completed");
        EXPECT_FALSE(done.placed_at_drop_target);
        EXPECT_EQ(done.last_completed_path, inbox.path() / "d.txt");
    }
}

// A write refused by the file-size limit, in a child so the limit stays there.
TEST(ReceiverWriteFailure, FailingWriteLeavesNoFile) {
    TempFolder inbox;
    // The fork keeps the file-size limit in the child; the parent keeps its own limit and reads
    // the outcome from the exit status.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With SIGXFSZ ignored, an oversized write fails with an error instead of ending the
        // child, so the receiver can report it.
        std::signal(SIGXFSZ, SIG_IGN);
        FileTransferReceiver receiver(inbox.path());
        // With a 6-byte limit the first 4-byte chunk fits, but the second would bring the file to
        // 8 bytes, so that write fails.
        const struct rlimit limit = {6, 6};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        receiver.handle_message(start_frame("ft-1", "big.bin", 12));
        receiver.handle_message(chunk_frame("ft-1", 0, 0, "0123"));
        const auto result = receiver.handle_message(chunk_frame("ft-1", 1, 4, "4567"));
        // _exit skips exit handlers and static destructors in the child's copy of the process, so
        // the parent sees only a pass or fail code.
        const bool ok = result.status.status == "failed" &&
                        result.status.reason ==
                            "Failed to write file transfer chunk. File too large (errno 27).";
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // An empty inbox shows the failed write removed the partial and made no final file.
    EXPECT_TRUE(inbox.names().empty());
}

}  // namespace
}  // namespace brenmarlow::client
