#pragma once
// The installer's text conversions and its test of who a process runs as. Paths stay bytes on
// Linux; these conversions serve the texts that cross into UTF-16 (package paths, journal fields,
// device ids). Pure apart from /proc; any thread.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace brenmarlow::agent_installer {

// Strict: invalid UTF-8 (overlong forms, lone continuation bytes, surrogates) throws
// std::runtime_error "Could not decode Agent package file path.". Empty gives empty.
std::u16string installer_utf8_to_wide(std::string_view text);
// Lenient: an unpaired surrogate becomes U+FFFD. Empty gives empty.
std::string installer_wide_to_utf8(std::u16string_view text);

// True when the process runs with effective user id 0 (LocalSystem's counterpart); false when it
// cannot be looked at. Never throws.
bool is_local_system_process(pid_t process) noexcept;

}  // namespace brenmarlow::agent_installer
