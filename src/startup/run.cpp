/*
 * Drives the whole start-up. It registers the platform services, builds hooks that reach the
 * application through a shared slot, builds the context on its own large-stack thread, builds the
 * platform, and only then creates the App, fills the slot and hands the hooks to the platform's
 * loop. The hooks must exist before the App does, because the App needs the context and the built
 * platform. A failure to build the context or the platform, or a failed setup, ends the process
 * through fatal.
 */
#include "startup/run.h"

#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <pthread.h>

#include "core/app.h"
#include "shell/shell.h"
#include "startup/command_table.h"
#include "startup/fatal.h"
#include "startup/setup.h"

namespace korvanel {

namespace {

// This is 8 MiB, which is the figure quoted in the fatal message below.
constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

constexpr platform::Service services[] = {
    platform::Service::SingleInstance, platform::Service::Logging, platform::Service::ChildProcess,
    platform::Service::Dialog,         platform::Service::HttpClient, platform::Service::OsInfo,
    platform::Service::Opener,         platform::Service::Process,    platform::Service::Updater,
    platform::Service::Autostart,      platform::Service::WindowState,
};

// Shared between the caller and the builder thread. Only that thread writes result, and the caller
// reads it only after pthread_join, which orders the write before the read.
struct ContextJob {
    const std::function<Result<Context>()>* build;
    std::optional<Result<Context>> result;
};

// Turns any exception into a failed Result, so nothing escapes the thread's entry function, where
// an escaping exception would terminate the process.
void* build_context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->result.emplace((*job->build)());
    } catch (const std::exception& e) {
        job->result.emplace(fail(e.what()));
    } catch (...) {
        job->result.emplace(fail("unknown failure"));
    }
    return nullptr;
}

// The context builder gets a thread of its own with a generous stack, so that a large
// compiled-in configuration never depends on the main thread's stack limit.
Context build_context_on_own_thread(const std::function<Result<Context>()>& build) {
    ContextJob job{&build, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, context_stack_size);
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, build_context_thread, &job);
    pthread_attr_destroy(&attr);
    // A failure of either the stack-size call or pthread_create ends the process; pthread_create
    // is not attempted once the stack size has been refused.
    if (rc != 0) fatal("unable to create thread with 8MiB stack", std::strerror(rc));
    pthread_setname_np(thread, "context");
    pthread_join(thread, nullptr);
    // An absent result means the thread stored nothing. An error result carries the builder's own
    // message into the fatal text.
    if (!job.result || !*job.result)
        fatal("failed to create the generated context", job.result ? job.result->error() : "no result");
    return std::move(*job.result).value();
}

}  // namespace

int run_with(platform::Platform& platform, StartOptions options) {
    for (platform::Service service : services) platform.register_service(service);

    // The hooks reach the application through this slot: it exists only once the
    // platform is built, and the platform calls no hook before its loop runs.
    auto app_slot = std::make_shared<App*>(nullptr);
    // Built once and shared by const pointer with the command hook, so dispatch never sees the
    // table change.
    auto table = std::make_shared<const CommandTable>(make_command_table());
    // Built once; the hook owns it for as long as the platform keeps the hooks.
    auto shell_table = std::make_shared<shell::ShellTable>();
    shell::register_services(*shell_table);
    platform::Hooks hooks;
    // A failed setup is fatal, so this hook only ever returns ok. after_setup runs on the same
    // main thread, right after setup succeeds.
    hooks.setup = [app_slot, after_setup = options.after_setup] {
        if (auto done = setup(**app_slot); !done) fatal("error while running Korvanel Sync", done.error());
        if (after_setup) after_setup();
        return ok();
    };
    hooks.window_event = [app_slot](platform::Window& window, platform::WindowEvent event) {
        on_window_event(**app_slot, window, event);
    };
    hooks.command = [app_slot, table](const std::string& name, const Json& args, platform::ReplyPtr reply) {
        return table->dispatch(**app_slot, name, args, reply);
    };
    hooks.shell_command = [app_slot, shell_table](const std::string& name, const Json& args,
                                                  platform::ReplyPtr reply) {
        return shell::handle(**app_slot, *shell_table, name, args, reply);
    };
    hooks.run_event = [app_slot](platform::RunEvent event) { on_run_event(**app_slot, event); };
    hooks.second_launch = [app_slot](std::vector<std::string> args, std::string cwd) {
        on_second_launch(**app_slot, args, cwd);
    };

    // A test may supply its own builder; otherwise the compiled-in build_context is used.
    Context context = build_context_on_own_thread(options.build_context ? options.build_context : build_context);

    if (auto built = platform.build(context); !built)
        fatal(fmt::format("error while building {}", context.product_name), built.error());

    // An unset clock falls back to the process-wide real clock.
    auto app = std::make_shared<App>(platform, std::move(context), options.clock ? *options.clock : real_clock());
    *app_slot = app.get();
    if (options.on_app) options.on_app(app);
    // The hooks are moved into the platform, and the loop's status becomes run_with's return
    // value.
    return platform.run(std::move(hooks));
}

}  // namespace korvanel
