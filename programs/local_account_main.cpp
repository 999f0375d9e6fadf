/*
 * Entry point that passes argc and argv to the local account program and returns its status.
 */
#include "local_account/local_account_program.h"

int main(int argc, char** argv) { return brenmarlow::local_account::run_local_account(argc, argv); }
