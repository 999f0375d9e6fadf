#pragma once
// Which account this device belongs to, and under which binding: <root>/binding.v1, exactly
// "BRENMARLOW-AGENT-BINDING-V1", "account_id=", "device_id=", "binding_id=" lines, each ended by
// LF (171 bytes with canonical ids). Every operation first walks the root from "/" one component
// at a time without following links (making missing folders, the last one 0700 and ours), and then
// works only inside that pinned folder.
//
// Failures: std::runtime_error for the file system, std::invalid_argument for content; nothing
// is retried. No lock of its own: one thread (the authorization coordinator's) uses the store.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace brenmarlow::binding {

struct AgentBinding {
    std::string account_id;  // canonical lower-case UUIDv4, each of the three
    std::string device_id;
    std::string binding_id;

    bool operator==(const AgentBinding&) const = default;
};

inline constexpr std::string_view binding_file_name = "binding.v1";
inline constexpr std::string_view binding_schema_line = "BRENMARLOW-AGENT-BINDING-V1";
inline constexpr std::size_t binding_file_limit_bytes = 512;

class AgentBindingRoot {
  public:
    // std::invalid_argument "Agent binding root is empty.", "Agent binding root must be
    // absolute.", "Agent binding root cannot contain parent traversal." (after lexical
    // normalisation, which resolves "." and "..").
    explicit AgentBindingRoot(const std::filesystem::path& directory);
    const std::filesystem::path& directory() const noexcept { return directory_; }

  private:
    std::filesystem::path directory_;
};

// <data>/Authorization; the second form uses the machine data folder.
AgentBindingRoot binding_root(const std::filesystem::path& data_directory);
AgentBindingRoot binding_root();

// The folder, made when missing and pinned; "Agent authorization root contains an unsafe path
// component." for a link or a non-folder anywhere along it.
platform::UniqueFd ensure_binding_root(const AgentBindingRoot& root);

std::optional<AgentBinding> load_binding(const AgentBindingRoot& root);
void write_binding_file(const AgentBindingRoot& root, const AgentBinding& binding);
// No file is no error.
void remove_binding_file(const AgentBindingRoot& root);

std::string serialize_binding(const AgentBinding& binding);
AgentBinding parse_binding(std::string_view text);
// The bytes of the file at `path`, opened without following a link; 1 to 512 bytes.
std::string read_binding_file(const std::filesystem::path& path);

}  // namespace brenmarlow::binding
