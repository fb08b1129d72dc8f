#pragma once

#include "core/app.h"
#include "support/result.h"
#include "syncthing/manager.h"

namespace korvanel {
class CommandTable;
}

namespace korvanel::commands {

// Opens the engine's web panel in the default browser. Failures: "Syncthing no s'està
// executant" while no engine port is known, "obre el panell de Syncthing: {}".
Status st_open_gui(App& app, syncthing::SyncthingManager& st);

// The engine commands ("st_…") and "sync_toggle_pause".
void register_syncthing_commands(CommandTable& table);

}  // namespace korvanel::commands
