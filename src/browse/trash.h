#pragma once

#include <filesystem>

#include "browse/beneath.h"
#include "support/result.h"

// The user's trash in the freedesktop layout (the one GIO, file managers and desktop
// trash cans share), filled through descriptors. Trashing by path would let another
// process swap a folder on the way for a link between the last check and the move, and
// so send a file outside the synced folder to the trash; here the entry is moved out of
// the folder it is held by, so only the checked entry can go.
namespace korvanel::browse {

// Moves the held entry (a link stays a link) into the trash of its file system: the
// home trash ($XDG_DATA_HOME/Trash) when it lies on the same file system, otherwise the
// trash at the top of the entry's own file system (".Trash/<uid>" when the folder is set
// up for it, else ".Trash-<uid>"). Writes the entry's info file (original path and
// deletion time) first and removes it again when the move fails. The failure text says
// what went wrong, in English, for the log.
Status move_to_trash(const HeldItem& item);

}  // namespace korvanel::browse
