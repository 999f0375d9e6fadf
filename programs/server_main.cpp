/*
 * Entry point that passes argc and argv to the server program and returns its exit status.
 */
#include "server/entry/server_entry.h"

int main(int argc, char** argv) { return brenmarlow::server::run_server_program(argc, argv); }
