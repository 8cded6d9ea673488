# The setting and translation tables of the phone application are kept as
# tab-separated files in this folder; the build turns them into C++ sources
# and headers of library `app`. The generated headers are included as
# "app/tables/<name>.h".
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(phone_tables_dir ${CMAKE_CURRENT_LIST_DIR})
set(phone_tables_include ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(phone_tables_output ${phone_tables_include}/app/tables)

set(phone_tables_inputs
  ${phone_tables_dir}/scalar_settings.tsv
  ${phone_tables_dir}/indexed_settings.tsv
  ${phone_tables_dir}/display_texts.tsv
  ${phone_tables_dir}/web_texts.tsv)
set(phone_tables_generated
  ${phone_tables_output}/setting_ids.h
  ${phone_tables_output}/setting_tables_data.cpp
  ${phone_tables_output}/translation_tables.h
  ${phone_tables_output}/translation_tables_data.cpp)

add_custom_command(
  OUTPUT ${phone_tables_generated}
  COMMAND ${Python3_EXECUTABLE} ${phone_tables_dir}/generate_tables.py
          ${phone_tables_dir} ${phone_tables_output}
  DEPENDS ${phone_tables_dir}/generate_tables.py ${phone_tables_inputs}
  COMMENT "Generating the setting and translation tables"
  VERBATIM)

target_sources(app PRIVATE ${phone_tables_generated})
target_include_directories(app PUBLIC ${phone_tables_include})
