// The client's --config file: any text either loads or is refused with the documented
// exception. A secret file named relative to the configuration is read from beside it, and a
// receive folder ends up absolute.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "client/entry/client_config.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace fs = std::filesystem;

// Keep in step with make_corpus.py: the secret file that lies beside the configuration.
constexpr std::string_view token_file_name = "token.txt";
constexpr std::string_view token_in_file = "fuzz-file-token";

const fs::path& work_folder() {
    static const brenmarlow::fuzz::ScratchFolder folder("fuzz-config");
    static const bool token_written = [] {
        std::ofstream(folder.path() / token_file_name) << token_in_file << "\n";
        return true;
    }();
    (void)token_written;
    return folder.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenmarlow;
    const fs::path config = work_folder() / "client.conf";
    {
        std::ofstream out(config, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    client::ClientOptions options;
    client::ConfigKeyFlags flags;
    try {
        flags = client::load_client_config(options, config.string());
    } catch (const std::invalid_argument&) {
        return 0;
    }
    fuzz::check(options.config_path == config.string(), "config path not recorded");
    if (flags.token_file && fs::path(options.token_file).filename() == token_file_name &&
        fs::weakly_canonical(fs::path(options.token_file)) ==
            fs::weakly_canonical(work_folder() / token_file_name)) {
        fuzz::check(options.token == token_in_file, "token file beside the config not read");
    }
    if (!options.receive_dir.empty()) {
        fuzz::check(fs::path(options.receive_dir).is_absolute(), "receive folder is relative");
    }
    return 0;
}
