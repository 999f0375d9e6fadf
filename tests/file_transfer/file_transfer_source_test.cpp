/*
 * Checks that a file transfer source turns a file into frames: one file_start, then chunks no
 * longer than the chunk size with rising sequence numbers and offsets, then one file_complete.
 * After that, next_file_transfer_frame returns nothing. The tests also show that the transfer id
 * changes with the chunk size and the modification time. Files that cannot be sent are refused
 * with fixed messages.
 */
#include "file_transfer/file_transfer_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "tests/file_transfer/temp_folder.h"
#include "tests/support/test_support.h"

namespace brenmarlow::client {
namespace {

namespace ft = file_transfer;
using test::TempFolder;
using test_support::error_of;

// Pulls frames until next_file_transfer_frame returns an empty optional, which leaves the source
// exhausted on return.
std::vector<protocol::Frame> all_frames(FileTransferSource& source) {
    std::vector<protocol::Frame> frames;
    while (auto frame = next_file_transfer_frame(source)) frames.push_back(std::move(*frame));
    return frames;
}

TEST(FileTransferSource, SplitsFilesIntoChunksOfTheChunkSize) {
    // Each case gives a file size and the chunk lengths expected at a chunk size of 8. For
    // example, 17 bytes split as 8 + 8 + 1, and an empty file sends no chunk, only its start and
    // complete frames.
    const struct {
        std::size_t size;
        std::vector<std::size_t> chunk_lengths;
    } cases[] = {
        {0, {}},
        {8, {8}},
        {9, {8, 1}},
        {17, {8, 8, 1}},
    };
    TempFolder folder;
    for (const auto& c : cases) {
        std::string content;
        // Cycling letters make the joined text differ if any chunk lands at the wrong offset.
        for (std::size_t i = 0; i < c.size; ++i) content += static_cast<char>('a' + i % 26);
        const auto path = folder.write("f" + std::to_string(c.size) + ".bin", content);
        auto source = open_file_transfer_source(path, 8, ft::FileDropPoint{3, -4});
        const auto frames = all_frames(source);
        ASSERT_EQ(frames.size(), c.chunk_lengths.size() + 2) << c.size;

        const auto start = ft::decode_file_start(frames.front().payload);
        EXPECT_EQ(frames.front().message_type(), protocol::MessageType::file_start);
        EXPECT_EQ(start.id, source.id);
        EXPECT_EQ(start.name, path.filename().string());
        EXPECT_EQ(start.size, c.size);
        EXPECT_EQ(start.chunk_size, 8U);
        EXPECT_EQ(start.drop_point, (ft::FileDropPoint{3, -4}));

        std::string sent;
        for (std::size_t i = 0; i < c.chunk_lengths.size(); ++i) {
            const auto chunk = ft::decode_file_chunk(frames[i + 1].payload);
            EXPECT_EQ(chunk.sequence, i);
            EXPECT_EQ(chunk.offset, sent.size());
            EXPECT_EQ(chunk.bytes.size(), c.chunk_lengths[i]);
            sent.append(chunk.bytes.begin(), chunk.bytes.end());
        }
        EXPECT_EQ(sent, content);
        const auto complete = ft::decode_file_complete(frames.back().payload);
        EXPECT_EQ(complete.size, c.size);
        EXPECT_EQ(complete.chunks, c.chunk_lengths.size());
        EXPECT_FALSE(next_file_transfer_frame(source));
    }
}

TEST(FileTransferSource, ViewerChunkSizeSendsOneChunkForExactlyOneChunkOfBytes) {
    TempFolder folder;
    // A file of exactly one chunk's bytes gives one chunk; one byte more needs a second.
    const auto exact = folder.write("exact", std::string(viewer_file_chunk_bytes, 'x'));
    const auto over = folder.write("over", std::string(viewer_file_chunk_bytes + 1, 'x'));
    EXPECT_EQ(open_file_transfer_source(exact, viewer_file_chunk_bytes).chunks, 1U);
    EXPECT_EQ(open_file_transfer_source(over, viewer_file_chunk_bytes).chunks, 2U);
}

TEST(FileTransferSource, IdIsStableForAnUnchangedFileAndChangesWithIt) {
    TempFolder folder;
    const auto path = folder.write("a.txt", "hello");
    // After the path come the size, 5 for hello, and the chunk size. The id is ft- followed by 16
    // lowercase hex digits, and the same inputs repeat it.
    const std::string id = make_file_transfer_id(path, 5, 8);
    EXPECT_TRUE(std::regex_match(id, std::regex("ft-[0-9a-f]{16}"))) << id;
    EXPECT_EQ(make_file_transfer_id(path, 5, 8), id);
    EXPECT_EQ(open_file_transfer_source(path, 8).id, id);
    EXPECT_NE(make_file_transfer_id(path, 5, 16), id);

    // Leaves the access time alone and sets only the modification time, and that change alone must
    // give a new id.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 500}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_NE(make_file_transfer_id(path, 5, 8), id);
}

TEST(FileTransferSource, RefusesWhatItCannotSend) {
    TempFolder folder;
    const auto path = folder.write("a.txt", "x");
    EXPECT_EQ(error_of<std::invalid_argument>([&] { open_file_transfer_source(path, 0); }),
              "File transfer chunk size must be greater than 0.");
    EXPECT_EQ(error_of<std::runtime_error>(
                  [&] { open_file_transfer_source(folder.path() / "missing", 8); }),
              "Failed to open file transfer source.");

    // A sparse file of 2^32 bytes sent a byte at a time needs one chunk too many.
    const auto huge = folder.write("huge", "");
    ASSERT_EQ(::truncate(huge.c_str(), 4294967296LL), 0);
    EXPECT_EQ(error_of<std::invalid_argument>([&] { open_file_transfer_source(huge, 1); }),
              "File transfer has too many chunks.");

    // A FIFO would block the send loop in open; it is refused instead.
    const auto fifo = folder.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(error_of<std::runtime_error>([&] { open_file_transfer_source(fifo, 8); }),
              "Failed to open file transfer source.");

    // A name holding a lone 0xE9 byte makes the open throw std::system_error, unlike the
    // runtime_error given for a missing file.
    const auto bad_name = folder.write("caf\xE9", "x");
    EXPECT_THROW(open_file_transfer_source(bad_name, 8), std::system_error);
}

TEST(FileTransferSource, FileThatShrinksWhileSendingFailsTheRead) {
    TempFolder folder;
    const auto path = folder.write("a.txt", std::string(20, 'x'));
    auto source = open_file_transfer_source(path, 8);
    ASSERT_TRUE(next_file_transfer_frame(source));  // start
    ASSERT_TRUE(next_file_transfer_frame(source));  // first chunk
    // The first chunk covered bytes 0 to 7. Cutting the file to 10 bytes leaves only 2 of the next
    // 8, and that short read is an error rather than a shorter chunk.
    ASSERT_EQ(::truncate(path.c_str(), 10), 0);
    EXPECT_EQ(error_of<std::runtime_error>([&] { next_file_transfer_frame(source); }),
              "Failed to read file transfer chunk.");
}

}  // namespace
}  // namespace brenmarlow::client
