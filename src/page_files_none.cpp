#include "core/context.h"

// Executables that do not serve the page (unit tests, tools) link this empty set.
namespace korvanel {
std::span<const PageFile> embedded_page_files() { return {}; }
}  // namespace korvanel
