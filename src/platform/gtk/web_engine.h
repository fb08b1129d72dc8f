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

}  // namespace korvanel::platform::gtk
