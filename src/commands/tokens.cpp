/*
 * Keeps the page's token text in the platform keychain behind a process-wide cache, and exposes
 * load, save and clear as call commands. Each operation opens the keychain entry afresh. Load
 * fills the cache once, under its mutex. Save and clear write the keychain first and then
 * overwrite the cache, so later loads answer from memory.
 */
#include "commands/tokens.h"

#include <fmt/format.h>

#include "core/dispatcher.h"

namespace korvanel::commands {

Result<std::optional<std::string>> tokens_load(platform::Keychain& keychain, tokens::GuardedCache& cache) {
    // Held across the keychain read, so that two loads never both go to the keychain.
    std::lock_guard lock(cache.mutex);
    // Once loaded, a cached absence (nullopt) is returned too, so a missing item is not looked up
    // again.
    if (cache.cache.loaded) return cache.cache.value;
    auto item = tokens::entry(keychain);
    if (!item) return std::move(item).take_error();
    auto read = item->get();
    if (!read) return fail(fmt::format("load tokens: {}", read.error()));
    // The cache is marked loaded only after a successful read; a failed read leaves it unloaded,
    // so the next call tries the keychain again.
    cache.cache.loaded = true;
    cache.cache.value = *read;
    return std::move(read).value();
}

Status tokens_save(platform::Keychain& keychain, const std::string& text, tokens::GuardedCache& cache) {
    auto item = tokens::entry(keychain);
    if (!item) return std::move(item).take_error();
    if (auto stored = item->set(text); !stored) return fail(fmt::format("save tokens: {}", stored.error()));
    // The lock is taken only after the keychain write succeeded, so a failed save leaves the cache
    // as it was.
    std::lock_guard lock(cache.mutex);
    cache.cache.loaded = true;
    cache.cache.value = text;
    return ok();
}

Status tokens_clear(platform::Keychain& keychain, tokens::GuardedCache& cache) {
    auto item = tokens::entry(keychain);
    if (!item) return std::move(item).take_error();
    Status result = ok();
    if (auto removed = item->remove(); !removed) result = fail(fmt::format("clear tokens: {}", removed.error()));
    // Even a failed deletion empties the cache: the page must not sign in again from
    // tokens it asked to forget.
    {
        std::lock_guard lock(cache.mutex);
        cache.cache.loaded = true;
        cache.cache.value.reset();
    }
    return result;
}

void register_token_commands(CommandTable& table) {
    table.add("tokens_load", Runs::Call, [](App& app, const Args&) -> Result<OrderedJson> {
        auto loaded = tokens_load(app.platform().keychain());
        if (!loaded) return std::move(loaded).take_error();
        // An absent item answers JSON null; otherwise the stored text goes back as a JSON string,
        // unparsed.
        return *loaded ? OrderedJson(**loaded) : OrderedJson();
    });
    table.add("tokens_save", Runs::Call, [](App& app, const Args& args) -> Result<OrderedJson> {
        auto text = args.text("json");
        if (!text) return std::move(text).take_error();
        if (auto saved = tokens_save(app.platform().keychain(), *text); !saved) return std::move(saved).take_error();
        return OrderedJson();
    });
    table.add("tokens_clear", Runs::Call, [](App& app, const Args&) -> Result<OrderedJson> {
        if (auto cleared = tokens_clear(app.platform().keychain()); !cleared) return std::move(cleared).take_error();
        return OrderedJson();
    });
}

}  // namespace korvanel::commands
