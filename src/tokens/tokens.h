#pragma once

// The page's session tokens in the desktop's secret store. The text is the page's own
// (its access and refresh tokens as JSON); it is stored, returned and deleted unchanged,
// never read and never logged.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "support/result.h"

namespace korvanel::tokens {

inline constexpr std::string_view default_service = "com.korvanel.sync";
inline constexpr std::string_view account = "session-tokens";

// Sets the keychain service name once; later calls leave the first name in place.
void init(std::string service);
// The service name set by `init`, or the default.
std::string_view service();

// The keychain item that holds the tokens.
class Entry {
public:
    Entry(platform::Keychain& keychain, std::string service)
        : m_keychain(keychain), m_service(std::move(service)) {}

    const std::string& service_name() const { return m_service; }
    Result<std::optional<std::string>> get() const { return m_keychain.get(m_service, std::string(account)); }
    Status set(const std::string& secret) const { return m_keychain.set(m_service, std::string(account), secret); }
    Result<bool> remove() const { return m_keychain.remove(m_service, std::string(account)); }

private:
    platform::Keychain& m_keychain;
    std::string m_service;
};

// "open keychain entry: {}" when the store cannot give a handle.
Result<Entry> entry(platform::Keychain& keychain);

// What this run knows of the keychain item, so that it is read at most once per run.
struct Cache {
    bool loaded = false;                // read, written or cleared in this run
    std::optional<std::string> value;  // none: no item
};

// The process-wide cache and its mutex.
struct GuardedCache {
    std::mutex mutex;
    Cache cache;
};
GuardedCache& cache();

}  // namespace korvanel::tokens
