/*
 * Keeps the device's binding as one small text file in a private folder, reaching everything
 * through folder descriptors opened from the volume root without following links.
 * ensure_binding_root walks or creates each path component and returns the final folder's
 * descriptor; load, write and remove then work relative to it. Writes go to a uniquely named
 * temporary file that is synced and renamed over the binding name, then the folder is synced. The
 * format is a schema line plus three key=value lines whose values must be canonical UUIDv4s,
 * checked both when serializing and when parsing.
 */
#include "agent_service/binding/agent_binding_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "platform/data_directories.h"
#include "platform/fd_io.h"
#include "platform/folder_walk.h"
#include "protocol/json/strict_json.h"

namespace brenmarlow::binding {

namespace fs = std::filesystem;
using platform::FolderLookup;
using platform::UniqueFd;

namespace {

// Built once so its c_str() can be passed to the *at calls.
const std::string file_name(binding_file_name);

[[noreturn]] void unsafe_root() {
    throw std::runtime_error("Agent authorization root contains an unsafe path component.");
}

// The first non-canonical id among the three throws.
void require_canonical_ids(const AgentBinding& binding) {
    for (const std::string* id : {&binding.account_id, &binding.device_id, &binding.binding_id}) {
        if (!strict_json::is_canonical_uuid_v4(*id)) {
            throw std::invalid_argument("Agent binding contains a non-canonical UUIDv4.");
        }
    }
}

bool same_object(int first, int second) {
    // Equal device and inode mean the same file system object; any fstat failure counts as
    // different.
    struct stat a {}, b {};
    return ::fstat(first, &a) == 0 && ::fstat(second, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

enum class EntryKind { missing, regular, unsafe };

// What sits at the name, without following a link; `failure` when it cannot be told.
EntryKind entry_at(int folder, const std::string& name, const char* failure) {
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return EntryKind::missing;
        }
        throw std::runtime_error(failure);
    }
    // Anything but a regular file, including a symlink, folder or FIFO, is reported unsafe.
    return S_ISREG(status.st_mode) ? EntryKind::regular : EntryKind::unsafe;
}

std::string read_open_file(const UniqueFd& file, const char* open_failure) {
    struct stat status {};
    // An invalid descriptor means the caller's open failed, reported with the caller's own
    // message.
    if (!file) {
        throw std::runtime_error(open_failure);
    }
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        throw std::runtime_error("Agent binding path is not a regular file.");
    }
    // Rejects an empty file and any file above the limit before allocating the buffer.
    if (status.st_size < 1 || status.st_size > static_cast<off_t>(binding_file_limit_bytes)) {
        throw std::runtime_error("Agent binding file size is invalid.");
    }
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    // A short read, such as a file shrinking under us, throws instead of parsing partial text.
    if (platform::read_fully(file.get(), std::as_writable_bytes(std::span(text))) != text.size()) {
        throw std::runtime_error("Could not read the Agent binding file.");
    }
    return text;
}

}  // namespace

AgentBindingRoot::AgentBindingRoot(const fs::path& directory) {
    if (directory.empty()) {
        throw std::invalid_argument("Agent binding root is empty.");
    }
    if (!directory.is_absolute()) {
        throw std::invalid_argument("Agent binding root must be absolute.");
    }
    // Normalizing collapses "." and "x/.." pieces; any ".." still present after that is refused.
    directory_ = directory.lexically_normal();
    for (const fs::path& component : directory_) {
        if (component == "..") {
            throw std::invalid_argument("Agent binding root cannot contain parent traversal.");
        }
    }
    // "/a/b/" names the same folder as "/a/b".
    if (!directory_.has_filename() && directory_ != directory_.root_path()) {
        // For example "/a/b/" normalizes with an empty filename; parent_path gives "/a/b". "/"
        // itself is kept.
        directory_ = directory_.parent_path();
    }
}

AgentBindingRoot binding_root(const fs::path& data_directory) {
    // For example "/data" gives "/data/Authorization".
    return AgentBindingRoot(data_directory / "Authorization");
}

AgentBindingRoot binding_root() { return binding_root(platform::machine_data_directory()); }

UniqueFd ensure_binding_root(const AgentBindingRoot& root) {
    const fs::path& directory = root.directory();
    UniqueFd folder(
        ::open(directory.root_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        unsafe_root();
    }
    std::vector<std::string> components;
    for (const fs::path& component : directory.relative_path()) {
        // Empty and "." components add nothing to the walk.
        if (component.empty() || component == ".") {
            continue;
        }
        if (component == "..") {
            throw std::runtime_error("Agent binding root escaped its volume root.");
        }
        components.push_back(component.string());
    }
    // Each component is created and opened relative to the previous folder's descriptor, so no
    // name is resolved from the full path again.
    for (std::size_t i = 0; i < components.size(); ++i) {
        const bool last = i + 1 == components.size();
        // Only the Authorization folder is private; the folders above hold what others run.
        if (platform::make_folder_at(folder.get(), components[i].c_str(), last ? 0700 : 0755) !=
            0) {
            throw std::runtime_error("Could not create the Agent binding root.");
        }
        platform::FolderStep step = platform::open_folder_at(folder.get(), components[i].c_str());
        // A link or a non-folder at a component is unsafe; any other lookup failure is reported
        // separately.
        if (step.result == FolderLookup::link ||
            (step.result == FolderLookup::failed && step.error == ENOTDIR)) {
            unsafe_root();
        }
        if (step.result != FolderLookup::opened) {
            throw std::runtime_error("Could not inspect the Agent binding root.");
        }
        folder = std::move(step.fd);
    }
    struct stat status {};
    if (::fstat(folder.get(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        unsafe_root();
    }
    // Ownership and mode change only when they differ; for example mode 0755 becomes 0700, and
    // 07777 also clears setuid, setgid and sticky bits.
    if ((status.st_uid != ::geteuid() && ::fchown(folder.get(), ::geteuid(), -1) != 0) ||
        ((status.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0)) {
        throw std::runtime_error("Could not protect the Agent binding directory.");
    }
    return folder;
}

std::optional<AgentBinding> load_binding(const AgentBindingRoot& root) {
    const UniqueFd folder = ensure_binding_root(root);
    switch (entry_at(folder.get(), file_name, "Could not inspect the Agent binding file.")) {
        case EntryKind::missing:
            // No binding file is the normal unpaired case, not an error.
            return std::nullopt;
        case EntryKind::unsafe:
            throw std::runtime_error("Agent binding path is unsafe.");
        case EntryKind::regular:
            break;
    }
    // O_NONBLOCK keeps a FIFO swapped in after the check from blocking the open; O_NOFOLLOW
    // refuses a link swapped in; read_open_file then demands a regular file.
    const UniqueFd file(::openat(folder.get(), file_name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return parse_binding(read_open_file(file, "Could not open the Agent binding file."));
}

std::string read_binding_file(const fs::path& path) {
    // Reads from a plain path, without the root checks that load_binding applies.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return read_open_file(file, "Could not open the Agent binding file.");
}

void write_binding_file(const AgentBindingRoot& root, const AgentBinding& binding) {
    const std::string text = serialize_binding(binding);
    const UniqueFd folder = ensure_binding_root(root);
    // The process id plus a millisecond tick make the temporary name unique; O_EXCL still refuses
    // an existing one.
    const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    const std::string temporary =
        file_name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(ticks);
    // `created` says a temporary file exists to clean up; `committed` says the rename consumed it.
    bool committed = false;
    bool created = false;
    try {
        {
            const UniqueFd file(::openat(folder.get(), temporary.c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                         0600));
            if (!file) {
                throw std::runtime_error("Could not create the Agent binding transaction file.");
            }
            created = true;
            struct stat status {};
            if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
                throw std::runtime_error("Agent binding transaction path is not a regular file.");
            }
            if (!platform::write_fully(file.get(), std::as_bytes(std::span(text))) ||
                ::fsync(file.get()) != 0) {
                throw std::runtime_error("Could not write the Agent binding transaction file.");
            }
        }
        // The path must still lead to the folder that holds the temporary file.
        if (!same_object(folder.get(), ensure_binding_root(root).get())) {
            unsafe_root();
        }
        // A missing or regular file may be replaced; a link or folder at the name is refused.
        if (entry_at(folder.get(), file_name, "Could not commit the Agent binding file.") ==
            EntryKind::unsafe) {
            throw std::runtime_error("Existing Agent binding path is unsafe.");
        }
        if (::renameat(folder.get(), temporary.c_str(), folder.get(), file_name.c_str()) != 0) {
            throw std::runtime_error("Could not commit the Agent binding file.");
        }
        committed = true;
        // Checked again after the rename, in case the name changed under us.
        if (entry_at(folder.get(), file_name, "Committed Agent binding path is unsafe.") !=
            EntryKind::regular) {
            throw std::runtime_error("Committed Agent binding path is unsafe.");
        }
        // Syncing the folder makes the rename itself durable.
        if (::fsync(folder.get()) != 0) {
            throw std::runtime_error("Could not commit the Agent binding file.");
        }
    } catch (...) {
        // After a commit the temporary name is gone, so only an uncommitted file is unlinked.
        if (created && !committed) {
            ::unlinkat(folder.get(), temporary.c_str(), 0);
        }
        throw;
    }
}

void remove_binding_file(const AgentBindingRoot& root) {
    const UniqueFd folder = ensure_binding_root(root);
    switch (entry_at(folder.get(), file_name, "Could not open the Agent binding for removal.")) {
        case EntryKind::missing:
            return;
        case EntryKind::unsafe:
            // A link is never followed and never removed.
            throw std::runtime_error("Agent binding removal path is not a regular file.");
        case EntryKind::regular:
            break;
    }
    // A file vanishing between the check and the unlink counts as removed.
    if (::unlinkat(folder.get(), file_name.c_str(), 0) != 0 && errno != ENOENT) {
        throw std::runtime_error("Could not remove the Agent binding file.");
    }
    ::fsync(folder.get());
}

std::string serialize_binding(const AgentBinding& binding) {
    require_canonical_ids(binding);
    // Produces exactly four newline-terminated lines: the schema line, then account_id, device_id
    // and binding_id.
    return std::string(binding_schema_line) + "\naccount_id=" + binding.account_id +
           "\ndevice_id=" + binding.device_id + "\nbinding_id=" + binding.binding_id + "\n";
}

AgentBinding parse_binding(std::string_view text) {
    // The trailing newline is required, so the split below never yields an empty final line.
    if (text.empty() || text.back() != '\n' || text.find('\r') != std::string_view::npos ||
        text.find('\0') != std::string_view::npos) {
        throw std::invalid_argument("Agent binding file is not canonical text.");
    }
    std::vector<std::string_view> lines;
    // For example "S\na=1\n" splits into "S" and "a=1"; an empty line in the middle becomes an
    // empty entry, failing the count or prefix check.
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (lines.size() != 4 || lines[0] != binding_schema_line) {
        throw std::invalid_argument("Agent binding file has an invalid schema.");
    }
    const std::string_view prefixes[] = {"account_id=", "device_id=", "binding_id="};
    std::string values[3];
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string_view line = lines[i + 1];
        // Fields must appear in this exact order, and an empty value is refused.
        if (!line.starts_with(prefixes[i]) || line.size() == prefixes[i].size()) {
            throw std::invalid_argument("Agent binding file has an invalid field.");
        }
        values[i] = std::string(line.substr(prefixes[i].size()));
    }
    AgentBinding binding{values[0], values[1], values[2]};
    // Parsed values pass the same UUIDv4 check as serialize_binding, so a stored file always reads
    // back as written.
    require_canonical_ids(binding);
    return binding;
}

}  // namespace brenmarlow::binding
