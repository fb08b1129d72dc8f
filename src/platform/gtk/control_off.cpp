/*
 * Builds without the control channel: starting one always yields nothing.
 */
#include "platform/gtk/control.h"

namespace korvanel::platform::gtk {

std::unique_ptr<ControlChannel> start_control_channel(GtkPlatform&) { return nullptr; }

}  // namespace korvanel::platform::gtk
