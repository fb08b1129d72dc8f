#pragma once

#include "platform/platform.h"

namespace korvanel::platform::gtk {

// Generic passwords in the Secret Service (gnome-keyring, KWallet …) through libsecret,
// one item per (service, account). There is no fallback store: when the Secret Service
// cannot be reached, every call fails with its error text.
class SecretKeychain final : public Keychain {
public:
    Result<std::optional<std::string>> get(const std::string& service, const std::string& account) override;
    Status set(const std::string& service, const std::string& account, const std::string& secret) override;
    Result<bool> remove(const std::string& service, const std::string& account) override;
};

}  // namespace korvanel::platform::gtk
