#include "platform/gtk/web_engine.h"

#include <glib.h>

#include <string_view>
#include <unistd.h>
#include <utility>

namespace korvanel::platform::gtk {

namespace {

// The page runs a little code at every tick of its clock for as long as the program runs.
// JavaScriptCore's top tier (FTL) kept compiling that code again and again on its JIT
// thread: in a tray program those compilations cost more CPU than the code they speed up
// (with a batch waiting on screen, about 40 % of the web process's CPU). The tiers below
// it still compile what runs often.
constexpr std::pair<const char*, const char*> options[] = {{"JSC_useFTLJIT", "false"}};

std::vector<std::string>& set_here() {
    static std::vector<std::string> names;
    return names;
}

}  // namespace

void set_script_engine_options() {
    for (const auto& [name, value] : options) {
        if (g_getenv(name) != nullptr) continue;
        if (g_setenv(name, value, FALSE)) set_here().emplace_back(name);
    }
}

const std::vector<std::string>& script_engine_variables() { return set_here(); }

std::vector<std::string> user_environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool ours = false;
        for (const std::string& variable : set_here()) ours = ours || name == variable;
        if (!ours) entries.emplace_back(text);
    }
    return entries;
}

}  // namespace korvanel::platform::gtk
