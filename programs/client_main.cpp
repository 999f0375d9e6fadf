#include "client/host/client_entry.h"
#include "client/host/client_runtime.h"
#include "client/host/session_wiring.h"
#include "client/host/stop_signals.h"

int main(int argc, char** argv) {
    using namespace brenmarlow::client;
    StandardClientLog log;
    ClientStop stop;
    // Before any other thread exists, so that only its waiter receives the stop signals.
    const StopSignals signals(stop);
    ClientRuntime runtime{log, stop,
                          [&stop](std::int64_t delay_ms) { return stop.sleep_for_ms(delay_ms); }};
    return run_client(argc, argv, production_client_services(), runtime);
}
