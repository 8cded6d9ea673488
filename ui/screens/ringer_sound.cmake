# The built-in ringer sound is made by the build: a small generator writes
# its samples as a C++ source of library `ui_screens`.
set(ringer_sound_generated ${CMAKE_CURRENT_BINARY_DIR}/generated/ui/screens/ringer_sound_data.cpp)
add_custom_command(
  OUTPUT ${ringer_sound_generated}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated/ui/screens
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/generate_ringer_sound.py ${ringer_sound_generated}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/generate_ringer_sound.py
  COMMENT "Generating the built-in ringer sound"
  VERBATIM)
target_sources(ui_screens PRIVATE ${ringer_sound_generated})
