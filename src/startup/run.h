#pragma once

#include <functional>
#include <memory>

#include "core/context.h"
#include "platform/platform.h"
#include "support/clock.h"
#include "support/result.h"

namespace korvanel {

class App;

// The program: registers the platform services, builds the compiled-in context,
// builds the application and runs its event loop. Ends the process with its status.
int run(int argc, char** argv);

struct StartOptions {
    Clock* clock = nullptr;                               // the real clock when unset
    std::function<Result<Context>()> build_context;       // the compiled-in context when unset
    std::function<void(std::shared_ptr<App>)> on_app;     // sees the application once it exists
    std::function<void()> after_setup;                    // runs on the main thread right after set-up
};

// The whole start-up on a given platform; returns the loop's exit status. Fatal
// conditions end the process with status 101.
int run_with(platform::Platform& platform, StartOptions options = {});

}  // namespace korvanel
