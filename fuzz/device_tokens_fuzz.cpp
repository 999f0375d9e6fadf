// The files a relay configuration names: the device-tokens file and a secret file. Both readers
// take only a path, so every input is written to one private temporary file first.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "server/entry/server_config.h"

namespace {

using namespace brenmarlow;

// Created once per process in a private directory, removed at exit.
class InputFile {
  public:
    InputFile() : folder_("fuzz-tokens"), path_((folder_.path() / "input").string()) {}

    const std::string& write(const std::uint8_t* data, std::size_t size) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            fuzz::fail("cannot open the temporary input file");
        }
        std::size_t written = 0;
        while (written < size) {
            const ssize_t count = ::write(fd, data + written, size - written);
            if (count <= 0) {
                fuzz::fail("cannot write the temporary input file");
            }
            written += static_cast<std::size_t>(count);
        }
        ::close(fd);
        return path_;
    }

  private:
    fuzz::ScratchFolder folder_;
    std::string path_;
};

bool has_text(std::string_view text) {
    return !text.empty() && text.find_first_of("#\n") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static InputFile file;
    const std::string& path = file.write(data, size);
    try {
        const server::DeviceTokenMap tokens = server::read_device_tokens_file(path);
        fuzz::check(!tokens.empty(), "a device-tokens file has entries");
        for (const auto& [device, token] : tokens) {
            fuzz::check(has_text(device) && has_text(token), "entries are trimmed single lines");
        }
    } catch (const std::invalid_argument&) {
    }
    try {
        const std::string secret = server::read_secret_file(path, "token_file");
        fuzz::check(!secret.empty() && secret.size() <= size, "secret is trimmed content");
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
