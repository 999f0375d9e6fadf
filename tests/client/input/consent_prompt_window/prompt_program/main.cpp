// The consent prompt as a program of its own, for the tests that answer it on an X server.
#include "client/input/consent_prompt_window/consent_prompt_window.h"

// Qt's D-Bus layer keeps one buffer for the life of the process; under the leak checker that
// would turn every exit code into a failure, and the exit code is the answer.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) { return brenmarlow::client::run_input_consent_prompt(argc, argv); }
