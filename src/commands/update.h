#pragma once

namespace korvanel {
class CommandTable;
}

namespace korvanel::commands {

// "update_now": installs a held update, or checks, downloads and installs one at once.
// It answers null when nothing newer is offered and the failure text when something
// failed; after a successful install the program restarts and no answer comes.
void register_update_commands(CommandTable& table);

}  // namespace korvanel::commands
