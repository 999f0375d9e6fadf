// A host receiving files from a viewer: the name rules (the sender's cleaning, the check that a
// received name stays in its folder, the stored name) and the receiver itself driven by a
// sequence of file-transfer frames. The receiver never throws, answers every frame, creates
// nothing outside its folder, and leaves no partial file behind once it is gone.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "file_transfer/file_transfer_naming.h"
#include "file_transfer/file_transfer_receiver.h"
#include "fuzz/fuzz_support.h"
#include "protocol/file_transfer.h"

namespace {

using namespace brenmarlow;
namespace fs = std::filesystem;

// One folder per process, emptied before every input: <temp>/fuzz-files-XXXXXX/receive.
const fs::path& work_folder() {
    static const fuzz::ScratchFolder folder("fuzz-files");
    return folder.path();
}

void check_names(std::string_view text, const fs::path& receive) {
    // A received name either stays strictly inside the folder or is refused (a name that is
    // not UTF-8 fails its conversion with a system error, one the file system cannot take, such
    // as a component over 255 bytes, with the file system's error).
    try {
        const fs::path resolved = client::resolve_received_file_path(receive, text);
        fuzz::check(client::path_is_within(resolved, receive) && resolved != receive,
                    "received name resolves outside its folder");
    } catch (const std::invalid_argument&) {
    } catch (const fs::filesystem_error&) {
    } catch (const std::system_error&) {
        fuzz::check(!client::is_valid_utf8(text), "a UTF-8 name failed to convert");
    }

    std::string cleaned;
    try {
        cleaned = client::sanitize_file_name(fs::path(std::string(text)));
    } catch (const std::system_error&) {
        fuzz::check(!client::is_valid_utf8(text), "a UTF-8 name was refused");
        return;
    }
    // What the sender cleaned is a name every receiver takes as it is.
    fuzz::check(client::is_valid_utf8(cleaned), "cleaned name is not UTF-8");
    try {
        file_transfer::validate_file_name(cleaned);
    } catch (const std::invalid_argument&) {
        fuzz::fail("the receiver refuses a cleaned name");
    }
    fuzz::check(!client::is_reserved_device_name(cleaned), "cleaned name is a device");
    try {
        const fs::path resolved = client::resolve_received_file_path(receive, cleaned);
        fuzz::check(resolved.parent_path() == receive, "cleaned name is not a direct child");
    } catch (const std::invalid_argument&) {
        fuzz::fail("a cleaned name leaves the folder");
    } catch (const fs::filesystem_error&) {
        // The sender does not shorten names; the receiver stores at most 255 bytes of one.
        fuzz::check(cleaned.size() > client::max_received_name_bytes,
                    "a cleaned name of a usable length failed to resolve");
    }
    // The receiver numbers copies up to 9999; the partial file beside the plain name adds at
    // most ".<8 hex>.part".
    for (std::uint32_t copy : {1U, 2U, 9999U}) {
        const std::string stored = client::received_file_name_candidate(cleaned, copy);
        const std::size_t room = copy == 1 ? 14 : 0;
        fuzz::check(!stored.empty() && stored.front() != '.' &&
                        stored.size() + room <= client::max_received_name_bytes &&
                        client::is_valid_utf8(stored) && stored.find('/') == std::string::npos,
                    "stored name breaks its rules");
    }
}

// The first byte of a message picks the frame type (start, chunk, complete, cancel).
protocol::Frame frame_of(protocol::ByteView message) {
    if (message.empty()) {
        return protocol::Frame{7, {}};
    }
    return protocol::Frame{static_cast<std::uint16_t>(7 + message[0] % 4),
                           protocol::Bytes(message.begin() + 1, message.end())};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& work = work_folder();
    const fs::path receive = work / "receive";
    fs::remove_all(receive);
    const auto messages = fuzz::split_messages(fuzz::input_bytes(data, size), 12);
    check_names(fuzz::input_text(messages[0].data(), messages[0].size()), receive);
    {
        client::FileTransferReceiver receiver(receive);
        for (const protocol::ByteView message : messages) {
            const auto result = receiver.handle_message(frame_of(message));
            fuzz::check(!result.status.status.empty() && !result.status.message.empty(),
                        "a frame got no answer");
            if (result.last_completed_path) {
                fuzz::check(
                    result.last_completed_path->parent_path() == receive &&
                        fs::is_regular_file(fs::symlink_status(*result.last_completed_path)),
                    "a completed file is not a file in the folder");
            }
        }
    }
    for (const auto& entry : fs::directory_iterator(work)) {
        fuzz::check(entry.path() == receive, "the receiver created something outside its folder");
    }
    for (const auto& entry : fs::directory_iterator(receive)) {
        fuzz::check(entry.path().extension() != ".part", "a partial file outlived its receiver");
        fuzz::check(entry.is_regular_file(), "the receiver made something other than a file");
    }
    return 0;
}
