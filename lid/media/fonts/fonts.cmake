# The display's two fonts are kept as a readable glyph file in this folder;
# the build turns it into the tables of library `lid_media` that
# lid/media/fonts.h declares.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(display_fonts_dir ${CMAKE_CURRENT_LIST_DIR})
set(display_fonts_generated ${CMAKE_CURRENT_BINARY_DIR}/generated/lid/media/fonts_data.cpp)

add_custom_command(
  OUTPUT ${display_fonts_generated}
  COMMAND ${Python3_EXECUTABLE} ${display_fonts_dir}/generate_fonts.py
          ${display_fonts_dir}/display_fonts.txt ${display_fonts_generated}
  DEPENDS ${display_fonts_dir}/generate_fonts.py ${display_fonts_dir}/display_fonts.txt
  COMMENT "Generating the display fonts"
  VERBATIM)

target_sources(lid_media PRIVATE ${display_fonts_generated})
