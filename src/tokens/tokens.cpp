#include "tokens/tokens.h"

#include <atomic>
#include <fmt/format.h>

namespace korvanel::tokens {

namespace {
// Set once and then only read, so readers need no lock. The text lives until exit.
std::atomic<const std::string*> g_service{nullptr};
}  // namespace

void init(std::string service) {
    auto* fresh = new std::string(std::move(service));
    const std::string* unset = nullptr;
    if (!g_service.compare_exchange_strong(unset, fresh, std::memory_order_acq_rel)) delete fresh;
}

std::string_view service() {
    const std::string* name = g_service.load(std::memory_order_acquire);
    return name ? std::string_view(*name) : default_service;
}

Result<Entry> entry(platform::Keychain& keychain) {
    std::string name(service());
    if (auto opened = keychain.open(name, std::string(account)); !opened)
        return fail(fmt::format("open keychain entry: {}", opened.error()));
    return Entry(keychain, std::move(name));
}

GuardedCache& cache() {
    static GuardedCache guarded;
    return guarded;
}

}  // namespace korvanel::tokens
