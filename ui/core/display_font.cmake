# The phone application paints its display lines with the board's own font
# (display_bitmap.h): the glyph file of the daemon's fonts is turned into the
# table `display_font` of library `ui_core`.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(display_font_source ${CMAKE_CURRENT_SOURCE_DIR}/lid/media/fonts)
set(display_font_generated ${CMAKE_CURRENT_BINARY_DIR}/generated/ui/core/display_font_data.cpp)

add_custom_command(
  OUTPUT ${display_font_generated}
  COMMAND ${Python3_EXECUTABLE} ${display_font_source}/generate_fonts.py
          ${display_font_source}/display_fonts.txt ${display_font_generated} display_font
  DEPENDS ${display_font_source}/generate_fonts.py ${display_font_source}/display_fonts.txt
  COMMENT "Generating the display font of the phone application"
  VERBATIM)

target_sources(ui_core PRIVATE ${display_font_generated})
