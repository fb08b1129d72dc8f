#pragma once

#include <string>
#include <vector>

namespace korvanel::platform::gtk {

// Options of the web process's script engine. WebKit starts its processes with our
// environment, and JavaScriptCore reads its options from JSC_ variables there. Call once,
// before any other thread starts (it changes the environment). A variable the user has
// already set is left as it is.
void set_script_engine_options();

// The variables that set_script_engine_options put into our environment. Programs started
// for the user (the opener of a file) run without them: they are for our web process only.
const std::vector<std::string>& script_engine_variables();

// Our environment without those variables, as NAME=VALUE entries: the environment we were
// started with as far as they go. A restart after an update runs the new program with it,
// so that the new run sets them itself and again knows them for its own, not the user's.
std::vector<std::string> user_environment();

}  // namespace korvanel::platform::gtk
