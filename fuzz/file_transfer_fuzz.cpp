// The file-transfer payloads that the relay routes and the host receives: start, chunk,
// complete, cancel and the host's status. Every reader gets every input; whatever one accepts
// must come back unchanged through its writer.

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "fuzz/fuzz_support.h"
#include "protocol/file_transfer.h"

namespace {

using namespace brenmarlow;

template <typename Record, typename Decode, typename Encode>
void round_trip(protocol::ByteView payload, Decode decode, Encode encode, const char* what) {
    Record record;
    try {
        record = decode(payload);
    } catch (const std::invalid_argument&) {
        return;
    }
    fuzz::check(decode(encode(record)) == record, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ft = file_transfer;
    const protocol::ByteView payload = fuzz::input_bytes(data, size);
    round_trip<ft::FileStart>(payload, ft::decode_file_start, ft::encode_file_start,
                              "file start round trip");
    round_trip<ft::FileChunk>(payload, ft::decode_file_chunk, ft::encode_file_chunk,
                              "file chunk round trip");
    round_trip<ft::FileComplete>(payload, ft::decode_file_complete, ft::encode_file_complete,
                                 "file complete round trip");
    round_trip<ft::FileCancel>(payload, ft::decode_file_cancel, ft::encode_file_cancel,
                               "file cancel round trip");
    round_trip<ft::FileStatus>(payload, ft::decode_file_status, ft::encode_file_status,
                               "file status round trip");
    // A name the start reader took is one the receiving host may create.
    try {
        const ft::FileStart start = ft::decode_file_start(payload);
        ft::validate_file_name(start.name);
        fuzz::check(!ft::is_reserved_device_name(start.name), "accepted name is not a device");
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
