#pragma once
// A machine data folder in a throwaway root with an old agent folder (A) and a staged candidate
// (B) of one transaction, for the transaction and recovery tests.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "agent_installer/transaction/directory_transaction.h"
#include "agent_installer/transaction/journal_files.h"
#include "agent_installer/transaction/transaction_recovery.h"
#include "tests/agent_installer/installer_test_errors.h"
#include "tests/support/throwaway_root.h"

namespace brenmarlow::agent_installer::test_fixture {

namespace fs = std::filesystem;

using test_errors::error_of;

using Tree = std::map<std::string, std::string>;  // relative path to bytes

inline const Tree tree_a = {{"BrenmarlowShare", "old share"}, {"client.public.conf", "old"}};
inline const Tree tree_b = {{"BrenmarlowShare", "new share"},
                            {"client.public.conf", "new"},
                            {"notes/readme.txt", "nested"}};

inline void write_tree(const fs::path& folder, const Tree& tree) {
    for (const auto& [name, bytes] : tree) {
        fs::create_directories((folder / name).parent_path());
        std::ofstream(folder / name, std::ios::binary) << bytes;
    }
}

// The regular files below `folder`; nothing when it does not exist.
inline std::optional<Tree> read_tree(const fs::path& folder) {
    if (!fs::exists(folder)) return std::nullopt;
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        tree[entry.path().lexically_relative(folder).generic_string()] =
            std::string(std::istreambuf_iterator<char>(in), {});
    }
    return tree;
}

class TransactionFixture {
  public:
    static constexpr const char* id = "a1b2c3d4e5f60718293a4b5c6d7e8f90";

    TransactionFixture() { fs::create_directories(root.program_data()); }

    RecoverySettings settings() const {
        return {live, {::getuid(), ::getgid(), root.home()}, AgentStopPacing{[](auto) {}}};
    }
    TransactionPaths paths() const { return derive_transaction_paths(live, id); }
    DirectoryTransaction begin(const RunValueSnapshot& autostart = {}) const {
        return begin_directory_transaction(live, paths().candidate_path, paths().backup_path, id,
                                           autostart, ::getuid());
    }
    // Names of everything beside the live folder but the key folder.
    std::set<std::string> siblings() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(root.program_data())) {
            const std::string name = entry.path().filename().string();
            if (name != "Keys") names.insert(name);
        }
        return names;
    }

    test_support::ThrowawayRoot root;
    test_support::ScopedEnvironment environment{root.variables()};
    fs::path live = root.program_data() / "Agent";
};

}  // namespace brenmarlow::agent_installer::test_fixture
