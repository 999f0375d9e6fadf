/*
 * Gives each test its own directory under the system temporary path, made by mkdtemp and removed
 * recursively when the TempFolder is destroyed. Copying is deleted so only one object removes it.
 * The free functions write a file (creating parent folders), read one back whole, and report a
 * path's permission bits.
 */
#pragma once
// A private temporary folder for one test, removed with everything in it afterwards.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace brenmarlow::test_support {

class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "bm-test-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX in place, so path_ is taken from pattern only after
        // the call.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline void write_test_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_test_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline unsigned mode_of(const std::filesystem::path& path) {
    struct stat status {};
    // lstat reports a symlink itself, not its target; a missing path gives 0, the same as mode
    // 000.
    if (::lstat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 0777u;
}

}  // namespace brenmarlow::test_support
