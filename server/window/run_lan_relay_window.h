#pragma once
// The window mode of BrenmarlowServer, for the program entry; free of Qt so that the entry
// compiles without it.

namespace brenmarlow::server {

// Runs the LAN relay window until it closes, then stops the relay and waits for it. The
// arguments are copied. Returns 0, or 1 when no display is available or the window fails.
int run_lan_relay_window(int argc, char** argv);

}  // namespace brenmarlow::server
