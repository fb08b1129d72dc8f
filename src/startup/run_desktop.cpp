#include <cstdio>
#include <memory>
#include <unistd.h>

#include "commands/tokens.h"
#include "core/app.h"
#include "startup/run.h"
#include "support/libcurl.h"
#include "support/log.h"

namespace korvanel {

int run(int argc, char** argv) {
    auto platform = platform::make_desktop_platform(argc, argv);
    std::shared_ptr<App> app;
    StartOptions options;
    options.on_app = [&app](std::shared_ptr<App> created) { app = std::move(created); };
    // libcurl loads once set-up is done, while the web process starts and the main thread
    // waits for its first request; loaded any earlier, it held the dynamic loader's lock
    // (and a core) while GTK and WebKit loaded their own modules on the way to the page
    // load. The process ends with _exit, never under a load still running.
    options.after_setup = [&app] {
        libcurl::start_loading();
        // The first screen waits for the stored session: the keychain is read now, while the
        // web process starts, and the page's question finds the answer kept.
        app->blocking().spawn([keep = app] { (void)commands::tokens_load(keep->platform().keychain()); });
    };
    const int status = run_with(*platform, std::move(options));
    // Pool threads may still run; ending here keeps the application alive under them.
    log::global().flush();
    std::fflush(nullptr);
    _exit(status);
}

}  // namespace korvanel
