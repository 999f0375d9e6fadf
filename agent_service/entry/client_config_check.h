#pragma once
// The check that the installed client configuration names the device of this machine's
// identity: only its device_id line is read. Pure apart from the file; any thread.

#include <filesystem>
#include <string_view>

namespace brenmarlow::agent_service {

inline constexpr std::size_t client_config_max_bytes = 65536;

// `<folder>/client.public.conf` must be a plain file of 1 to 65536 bytes holding exactly one
// "device_id=" line whose value (after the comment cut and trimming) equals `device_id`.
// Throws std::runtime_error with the failure's text.
void verify_client_public_config(const std::filesystem::path& folder, std::string_view device_id);

}  // namespace brenmarlow::agent_service
