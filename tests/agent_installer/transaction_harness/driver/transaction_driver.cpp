// The crash harness's installer stand-in: "run <id>" swaps the staged tree <root>/source into the
// machine install root as one transaction (begin, publish, start the stand-in agent from the
// published folder, remove the startup user's autostart entry, commit); "recover" recovers
// whatever a killed run left. The harness kills "run" at a kill point through
// BRENMARLOW_TEST_KILL_AT. Everything comes from the throwaway root's environment.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "agent_installer/filesystem/install_locations.h"
#include "agent_common/autostart/run_value.h"
#include "agent_installer/transaction/directory_transaction.h"
#include "agent_installer/transaction/transaction_recovery.h"
#include "tests/agent_installer/stand_in_agent/stand_in.h"

namespace {

using namespace brenmarlow::agent_installer;
namespace fs = std::filesystem;

StartupUser session_user() {
    const char* home = std::getenv("HOME");
    return {::getuid(), ::getgid(), home != nullptr ? fs::path(home) : fs::path()};
}

void run(const std::string& id) {
    const fs::path live = install_root();
    const fs::path source = live.parent_path().parent_path() / "source";
    const TransactionPaths paths = derive_transaction_paths(live, id);
    fs::copy(source, paths.candidate_path, fs::copy_options::recursive);
    DirectoryTransaction transaction =
        begin_directory_transaction(live, paths.candidate_path, paths.backup_path, id,
                                    snapshot_run_value(session_user()), session_user().uid);
    publish_candidate_directory(transaction);
    brenmarlow::test_support::start_stand_in(live, true);
    delete_run_value(session_user());
    const CommitResult result = commit_transaction(transaction);
    if (!result.cleanup_note.empty()) throw std::runtime_error(result.cleanup_note);
}

void recover() {
    RecoverySettings settings{install_root(), session_user(), {}};
    recover_transaction(install_root(), std::nullopt, settings);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 3 && std::strcmp(argv[1], "run") == 0) {
            run(argv[2]);
        } else if (argc == 2 && std::strcmp(argv[1], "recover") == 0) {
            recover();
        } else {
            std::fprintf(stderr, "usage: transaction_driver run <id> | recover\n");
            return 2;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
