#pragma once

// The application shell around the window: set-up, the application menu and the tray,
// and the handlers for clicks, window events, application events and second starts.

#include <string>
#include <vector>

#include "autoupdate/autoupdate.h"
#include "core/app.h"
#include "platform/platform.h"

namespace korvanel {

inline constexpr const char* tray_id = "main";

// Runs once on the main thread when the loop is ready. A fatal condition ends the process;
// a failure to build the menus or the tray is returned.
Status setup(App& app);

// What the update task asks of the window and of the file imports before it installs.
autoupdate::InstallHooks install_hooks(App& app);

// Stops the engine and asks the loop to exit with status 0.
void quit(App& app);

void on_app_menu(App& app, const std::string& id);
void on_window_event(App& app, platform::Window& window, platform::WindowEvent event);
void on_run_event(App& app, platform::RunEvent event);
void on_second_launch(App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace korvanel
