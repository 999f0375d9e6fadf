// Writes the description of the compiled-in release configuration to the path it is given. The
// build runs it so that the build flavor manifest can name the release its programs were built
// for; it is never shipped, and it reads no settings file, so a release configuration installed
// on the building machine cannot leak into the build.

#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "account/http/release_config.h"

namespace {

namespace fs = std::filesystem;
namespace account = brenmarlow::account;

// Written beside and renamed into place, so the manifest step never hashes half of it.
void write_description(const fs::path& path, const std::string& text) {
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    const fs::path partial = path.string() + ".partial";
    {
        std::ofstream stream(partial, std::ios::binary | std::ios::trunc);
        stream << text;
        stream.close();
        if (!stream) {
            throw std::runtime_error("could not write " + partial.string());
        }
    }
    fs::rename(partial, path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: brenmarlow_release_description <output file>\n";
        return 2;
    }
    try {
        const account::ReleaseConfig config =
            account::validate_release_config(account::compiled_release_config());
        write_description(argv[1], account::describe_release_config(config));
    } catch (const std::exception& error) {
        std::cerr << "brenmarlow_release_description: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
