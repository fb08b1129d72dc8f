#pragma once

// Test builds only: a Unix socket named by KORVANEL_TEST_CONTROL through which a test
// drives the real window. One JSON request per line, one JSON answer per line:
//   {"op":"eval","body":"return 1 + 1"}   runs the body as an async function in the page
//                                          → {"ok":true,"value":2} or {"ok":false,"error":…}
//   {"op":"state"}                         → the window's visibility, mapping, X id, geometry
//                                            and the page's address
//   {"op":"emit","event":…,"payload":…}    sends an event to the page as the program would
//   {"op":"held"}                          → {"ok":true,"held":n}: page calls "test:answer"
//                                            with hold set that wait for an answer
//   {"op":"release"}                       answers them all together from another thread
//   {"op":"restart"}                       ends the loop and starts the installed executable
//                                          in place of the process, as after an update
// Release builds compile a stand-in that never opens anything.

#include <memory>

namespace korvanel::platform::gtk {

class GtkPlatform;

class ControlChannel {
public:
    virtual ~ControlChannel() = default;
    virtual void stop() = 0;
};

// Nothing when the build has no control channel or the variable is not set.
std::unique_ptr<ControlChannel> start_control_channel(GtkPlatform& platform);

}  // namespace korvanel::platform::gtk
