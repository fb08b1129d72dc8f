#include <cstdio>
#include <memory>
#include <unistd.h>

#include "core/app.h"
#include "startup/run.h"
#include "support/log.h"

namespace korvanel {

int run(int argc, char** argv) {
    auto platform = platform::make_desktop_platform(argc, argv);
    std::shared_ptr<App> app;
    StartOptions options;
    options.on_app = [&app](std::shared_ptr<App> created) { app = std::move(created); };
    const int status = run_with(*platform, std::move(options));
    // Pool threads may still run; ending here keeps the application alive under them.
    log::global().flush();
    std::fflush(nullptr);
    _exit(status);
}

}  // namespace korvanel
