#pragma once

namespace korvanel {

// The program: registers the platform services, builds the compiled-in context,
// builds the application and runs its event loop. Returns the exit status.
int run(int argc, char** argv);

}  // namespace korvanel
