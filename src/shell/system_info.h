#pragma once

// The small facts about this computer that the page asks the shell for and that need no
// desktop: path joining and the host name. The Documents folder and the system's
// release come from the platform, which asks the desktop's own library.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvanel::shell {

// Joins path parts in order; an absolute part starts the path afresh. Text only: nothing
// on disk is looked at.
std::string path_join(const std::vector<std::string>& parts);

// The computer's host name, or none when the system gives an empty one.
std::optional<std::string> hostname();

}  // namespace korvanel::shell
