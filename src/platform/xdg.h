#pragma once

#include <filesystem>
#include <string_view>

#include "support/result.h"

// Per-user folders after the XDG base-directory rules, each named after the application
// identifier. Shared by every platform implementation on Linux.
namespace korvanel::platform::xdg {

enum class Kind { Data, Config, State, Cache, Runtime };

// The value of an environment variable when it holds an absolute path; empty otherwise.
std::filesystem::path absolute_env(const char* name);
// The user's home folder: $HOME when absolute, else the password database entry; empty
// when neither gives an absolute path.
std::filesystem::path home();

// The base folder ($XDG_DATA_HOME or ~/.local/share, …). Relative values are ignored,
// as the XDG rules say. Fails when neither the variable nor HOME gives an absolute path.
Result<std::filesystem::path> base(Kind kind);
// base(kind) / identifier.
Result<std::filesystem::path> app_dir(Kind kind, std::string_view identifier);

}  // namespace korvanel::platform::xdg
