# The wizard's time zones and tone schemes are kept as tab-separated files
# in this folder; the build turns them into the rows of library
# `ui_screens` (declared in ui/screens/wizard_tables.h).
set(wizard_tables_dir ${CMAKE_CURRENT_LIST_DIR})
set(wizard_tables_generated ${CMAKE_CURRENT_BINARY_DIR}/generated/ui/screens/wizard_tables_data.cpp)

add_custom_command(
  OUTPUT ${wizard_tables_generated}
  COMMAND ${Python3_EXECUTABLE} ${wizard_tables_dir}/generate_wizard_tables.py
          ${wizard_tables_dir} ${wizard_tables_generated}
  DEPENDS ${wizard_tables_dir}/generate_wizard_tables.py ${wizard_tables_dir}/time_zones.tsv
          ${wizard_tables_dir}/tone_schemes.tsv ${CMAKE_SOURCE_DIR}/app/tables/generate_tables.py
  COMMENT "Generating the wizard's time zones and tone schemes"
  VERBATIM)

target_sources(ui_screens PRIVATE ${wizard_tables_generated})
