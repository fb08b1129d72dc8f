# Writes OUTPUT, a C++ source with the PNG files INPUTS (a list) as byte arrays, in the
# order given, behind korvanel::platform::gtk::window_icon_pngs().
# Usage: cmake -DOUTPUT=file.cpp -DINPUTS="a.png;b.png" -P embed_icons.cmake
set(arrays "")
set(names "")
set(index 0)
foreach(input IN LISTS INPUTS)
  file(READ "${input}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const std::uint8_t icon_${index}[] = {${bytes}};\n")
  string(APPEND names "icon_${index}, ")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated at build time from the bundle icons; do not edit.
#include <cstdint>
#include <span>

namespace korvanel::platform::gtk {
namespace {

${arrays}
}  // namespace

std::span<const std::span<const std::uint8_t>> window_icon_pngs() {
    static const std::span<const std::uint8_t> icons[] = {${names}};
    return icons;
}

}  // namespace korvanel::platform::gtk
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
