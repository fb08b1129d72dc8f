/*
 * Loads libcurl at run time with dlopen, binds each function the program calls into a Functions
 * table, and runs libcurl's global initialisation once. start_loading starts a single detached
 * loader thread, or loads on the caller's thread if no thread can be made. publish stores the
 * outcome under the mutex and wakes all waiters. ready blocks until an outcome exists and reports
 * it. functions returns the table through a lock-free atomic pointer once a successful load has
 * been published, and aborts when the load failed.
 */
#include "support/libcurl.h"

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace korvanel::libcurl {

namespace {

template <class F>
Status resolve(void* library, const char* library_name, const char* symbol, F& out) {
    // Clears any earlier dlerror, so the check below sees only this lookup's error.
    dlerror();
    void* address = dlsym(library, symbol);
    if (const char* error = dlerror(); error || !address)
        return fail(fmt::format("{} has no function {}: {}", library_name, symbol, error ? error : "null address"));
    out = reinterpret_cast<F>(address);
    return ok();
}

struct LoadState {
    std::mutex mutex;
    std::condition_variable done;
    bool started = false;
    // Written once by publish and never reset afterwards.
    std::optional<Result<Functions>> outcome;
    // Set once the load succeeded, for the calls that follow without a lock.
    std::atomic<const Functions*> loaded{nullptr};
};

LoadState& state() {
    // Never destroyed: the loading thread may still run when the program ends.
    static LoadState* s = new LoadState;
    return *s;
}

void publish(Result<Functions> outcome) {
    LoadState& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.outcome.emplace(std::move(outcome));
        // This points into outcome, which stays valid because outcome is set only once and the
        // state is never destroyed.
        if (*s.outcome) s.loaded.store(&s.outcome->value(), std::memory_order_release);
    }
    s.done.notify_all();
}

}  // namespace

Result<Functions> load(const char* name) {
    // Everything is bound now, on the loading thread, rather than on a caller's first use.
    void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* error = dlerror();
        return fail(fmt::format("cannot load {}: {}", name, error ? error : "unknown error"));
    }
    Functions f;
    // The initializer list evaluates every resolve call before the loop starts, so all lookups run
    // even after one fails. The first failure in list order is the one returned.
    for (Status status : {
             resolve(library, name, "curl_global_init", f.global_init),
             resolve(library, name, "curl_easy_init", f.easy_init),
             resolve(library, name, "curl_easy_setopt", f.easy_setopt),
             resolve(library, name, "curl_easy_perform", f.easy_perform),
             resolve(library, name, "curl_easy_getinfo", f.easy_getinfo),
             resolve(library, name, "curl_easy_reset", f.easy_reset),
             resolve(library, name, "curl_easy_cleanup", f.easy_cleanup),
             resolve(library, name, "curl_easy_strerror", f.easy_strerror),
             resolve(library, name, "curl_multi_init", f.multi_init),
             resolve(library, name, "curl_multi_add_handle", f.multi_add_handle),
             resolve(library, name, "curl_multi_remove_handle", f.multi_remove_handle),
             resolve(library, name, "curl_multi_perform", f.multi_perform),
             resolve(library, name, "curl_multi_info_read", f.multi_info_read),
             resolve(library, name, "curl_multi_timeout", f.multi_timeout),
             resolve(library, name, "curl_multi_poll", f.multi_poll),
             resolve(library, name, "curl_multi_cleanup", f.multi_cleanup),
             resolve(library, name, "curl_share_init", f.share_init),
             resolve(library, name, "curl_share_setopt", f.share_setopt),
             resolve(library, name, "curl_share_cleanup", f.share_cleanup),
             resolve(library, name, "curl_slist_append", f.slist_append),
             resolve(library, name, "curl_slist_free_all", f.slist_free_all),
             resolve(library, name, "curl_url", f.url),
             resolve(library, name, "curl_url_dup", f.url_dup),
             resolve(library, name, "curl_url_set", f.url_set),
             resolve(library, name, "curl_url_get", f.url_get),
             resolve(library, name, "curl_url_cleanup", f.url_cleanup),
             resolve(library, name, "curl_easy_escape", f.easy_escape),
             resolve(library, name, "curl_free", f.free),
         })
        if (!status) return fail(status.error());
    // Global initialisation runs on the loading thread before any other libcurl call can be made
    // through this table.
    if (CURLcode code = f.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        return fail(fmt::format("{}: set-up failed: {}", name, f.easy_strerror(code)));
    return f;
}

void start_loading() {
    LoadState& s = state();
    {
        std::lock_guard lock(s.mutex);
        // Only the first call starts a load; later calls, including those from ready, return here.
        if (s.started) return;
        s.started = true;
    }
    try {
        std::thread loader([] {
            // The initial failure stands only if load neither returns nor throws a std::exception.
            // A thrown exception becomes a failed outcome, so publish always runs.
            Result<Functions> outcome = fail("libcurl: unknown failure");
            try {
                outcome = load(library_name);
            } catch (const std::exception& e) {
                outcome = fail(fmt::format("cannot load {}: {}", library_name, e.what()));
            }
            publish(std::move(outcome));
        });
        // A process must not end through exit() while the load runs (its exit handlers
        // would tear OpenSSL down under the load): the program ends with _exit.
        loader.detach();
    } catch (const std::system_error&) {
        // No thread to spare: the load happens on the caller's thread instead.
        publish(load(library_name));
    }
}

Status ready() {
    start_loading();
    LoadState& s = state();
    std::unique_lock lock(s.mutex);
    // Waits for whichever thread publishes, whether that is the loader or this caller itself.
    s.done.wait(lock, [&s] { return s.outcome.has_value(); });
    if (!*s.outcome) return fail(s.outcome->error());
    return ok();
}

const Functions& functions() {
    // Once a success has been published, this is the lock-free path.
    if (const Functions* loaded = state().loaded.load(std::memory_order_acquire)) return *loaded;
    if (Status status = ready(); !status) {
        std::fprintf(stderr, "libcurl used although it could not be loaded: %s\n", status.error().c_str());
        // Callers receive a reference and have no error path, so a failed load aborts the process.
        std::abort();
    }
    LoadState& s = state();
    std::lock_guard lock(s.mutex);
    // ready has succeeded, so outcome holds a value.
    return s.outcome->value();
}

}  // namespace korvanel::libcurl
