#include <cstring>

#include "media/libav_log.h"
#include "client/entry/client_entry.h"
#include "client/entry/session_wiring.h"
#include "client/entry/stop_signals.h"
#include "client/input/consent_prompt_window/consent_prompt_window.h"
#include "client/viewer/window/viewer_mode_services.h"
#include "stream/client_runtime.h"
#include "stream/client_timing.h"

int main(int argc, char** argv) {
    using namespace brenmarlow::client;
    // The host session's consent prompt runs this program again with this one internal argument.
    // It is checked before anything else so the prompt keeps the default signal dispositions (a
    // SIGTERM at its deadline must end it) and never reaches the option parser.
    if (argc == 2 && std::strcmp(argv[1], "--input-consent-prompt") == 0) {
        return run_input_consent_prompt(argc, argv);
    }
    // libav's own lines: errors with our prefix, the rest only under the diagnostic switch.
    route_libav_log(diagnostic_timing_enabled());
    StandardClientLog log;
    ClientStop stop;
    // Before any other thread exists, so that only its waiter receives the stop signals.
    const StopSignals stop_signals(stop);
    ClientRuntime runtime{log, stop,
                          [&stop](std::int64_t delay_ms) { return stop.sleep_for_ms(delay_ms); }};
    ClientServices services = production_client_services();
    install_viewer_mode_services(services.viewer);
    return run_client(argc, argv, services, runtime);
}
