#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"
#include "support/result.h"
#include "tokens/tokens.h"

namespace korvanel {
class CommandTable;
}

namespace korvanel::commands {

// The stored text, or none when there is no item; read from the keychain at most once a
// run. Failures: "open keychain entry: {}", "load tokens: {}".
Result<std::optional<std::string>> tokens_load(platform::Keychain& keychain,
                                               tokens::GuardedCache& cache = tokens::cache());
// Failures: "open keychain entry: {}", "save tokens: {}".
Status tokens_save(platform::Keychain& keychain, const std::string& text,
                   tokens::GuardedCache& cache = tokens::cache());
// A missing item is success. Failures: "open keychain entry: {}", "clear tokens: {}".
Status tokens_clear(platform::Keychain& keychain, tokens::GuardedCache& cache = tokens::cache());

void register_token_commands(CommandTable& table);

}  // namespace korvanel::commands
