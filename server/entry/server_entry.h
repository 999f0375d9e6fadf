#pragma once
// The process entry of BrenmarlowServer. Without arguments it would open the interactive LAN
// relay window; with arguments it parses them (configuration file, environment, validation)
// and runs the relay in the console, or, with --service, as a systemd service of Type=notify.
// SIGTERM and SIGINT stop the relay in order in both modes. Call it once per process, from the
// main thread before any other thread exists: it blocks those two signals for the process.

namespace brenmarlow::server {

// Returns the exit code: 0 success, 1 fatal error, 2 argument error.
int run_server_program(int argc, const char* const* argv);

}  // namespace brenmarlow::server
