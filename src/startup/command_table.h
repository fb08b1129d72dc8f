#pragma once

#include "core/dispatcher.h"

namespace korvanel {

// Every command the page may call, gathered from the modules that own them.
CommandTable make_command_table();

}  // namespace korvanel
