/*
 * Builds the command table by letting each module that owns commands register them into one
 * CommandTable, which is returned by value to the dispatcher's owner.
 */
#include "startup/command_table.h"

#include "commands/browse.h"
#include "commands/syncthing.h"
#include "commands/tokens.h"
#include "commands/update.h"
#include "monitor/monitor.h"
#include "window/window.h"

namespace korvanel {

CommandTable make_command_table() {
    CommandTable table;
    window::register_commands(table);
    commands::register_token_commands(table);
    commands::register_syncthing_commands(table);
    monitor::register_commands(table);
    commands::register_browse_commands(table);
    commands::register_update_commands(table);
    return table;
}

}  // namespace korvanel
