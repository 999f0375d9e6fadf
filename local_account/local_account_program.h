#pragma once
// The brenmarlow-local-account program: a local stand-in for the account service.
//
//   brenmarlow-local-account --data-dir DIR [--listen HOST:PORT] [--relay-endpoint HOST:PORT]
//                            [--init]
//
// Prepares DIR, writes DIR/release.conf and DIR/relay.conf; with --init it stops there.
// Otherwise it serves HTTPS on HOST:PORT, prints one "ready ..." line on standard output once it
// listens, logs to standard error, and stops on SIGINT or SIGTERM. Exit codes: 0 stopped in
// order, 1 a fatal error (one line on standard error), 2 bad arguments (a usage line).
//
// Runs on the calling thread; the HTTPS server's own threads answer requests.

namespace brenmarlow::local_account {

int run_local_account(int argc, char** argv);

}  // namespace brenmarlow::local_account
