# The case tables are generated from the Unicode Character Database
# (Debian package unicode-data) at build time.
set(KORVI_UNICODE_DIR /usr/share/unicode CACHE PATH "directory holding UnicodeData.txt and SpecialCasing.txt")
set(_korvi_casetables ${KORVI_GEN_DIR}/util/casetables_data.h)
add_custom_command(
  OUTPUT ${_korvi_casetables}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVI_GEN_DIR}/util
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/casetables/gen_casetables.py
          ${KORVI_UNICODE_DIR}/UnicodeData.txt ${KORVI_UNICODE_DIR}/SpecialCasing.txt
          ${_korvi_casetables}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/casetables/gen_casetables.py
          ${KORVI_UNICODE_DIR}/UnicodeData.txt ${KORVI_UNICODE_DIR}/SpecialCasing.txt
  COMMENT "Generating case tables from the Unicode data"
  VERBATIM)
target_sources(korvi_obj PRIVATE ${_korvi_casetables})
