#pragma once
// Each signed-in account's files live apart: <data folder>/accounts/<account id>/ with lan-wall,
// generated, received and logs below it, all 0700. Folders are made with mkdirat under
// descriptors opened without following links, each opened before the next is made, so a link
// planted anywhere below the data folder is refused and nothing is ever created through one.
// Stateless; any thread (concurrent calls for one account agree).

#include <filesystem>
#include <string_view>

#include "account/data_directories/account_data_directories.h"
#include "platform/data_directories.h"

namespace brenmarlow::account {

// The per-user data folder; the session file lives directly in it. Not created here.
std::filesystem::path account_data_root(
    const platform::EnvironmentLookup& environment = platform::process_environment);

// std::invalid_argument "Brenmarlow account id must be a canonical UUIDv4." before anything is
// touched; std::runtime_error "Brenmarlow account data path escaped the accounts root." for a
// link at the account folder and "... contains a reparse point." for one at the accounts root
// or below the account folder; std::filesystem::filesystem_error when a folder cannot be made.
// Without `create`, missing folders are passed over and only what exists is checked.
AccountDataDirectories prepare_account_data_directories(
    std::string_view account_id, bool create,
    const platform::EnvironmentLookup& environment = platform::process_environment);

}  // namespace brenmarlow::account
