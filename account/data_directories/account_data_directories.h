#pragma once
// The signed-in account's folders: made by the account client after each sign-in and read by the
// launcher for every per-account file. A plain value; copies are independent of the original.

#include <filesystem>

namespace brenmarlow::account {

struct AccountDataDirectories {
    std::filesystem::path account_dir;     // <accounts root>/<account id>
    std::filesystem::path profile_path;    // account_dir/control.profile
    std::filesystem::path workspace_path;  // account_dir/screen-wall-workspace.txt
    std::filesystem::path lan_wall_dir;    // account_dir/lan-wall
    std::filesystem::path generated_dir;   // account_dir/generated
    std::filesystem::path received_dir;    // account_dir/received
};

}  // namespace brenmarlow::account
