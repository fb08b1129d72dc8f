/*
 * Builds the page's command table from the window and token modules' registrations.
 */
#include "lib/command_table.h"

#include "commands/tokens.h"
#include "window/window.h"

namespace korvanel {

CommandTable make_command_table() {
    CommandTable table;
    window::register_commands(table);
    commands::register_token_commands(table);
    return table;
}

}  // namespace korvanel
