# The rows of the table for functions above util run in the trees that
# build their areas (a tree of one lower area leaves them out).
foreach(_alias_area platform param security db ndr registry auth libsmb smbc dns vrx dsdb)
  if(_alias_area IN_LIST KORVI_ACTIVE_AREAS)
    target_compile_definitions(test_util_alias PRIVATE KORVI_ALIAS_${_alias_area})
  endif()
endforeach()

# The generated rows: tools/alias_rows.py reads the exported prototypes (the
# headers, and the names of the export lists this tree builds) and writes
# the table that generated_alias_test.cpp runs.
set(_alias_gen ${CMAKE_BINARY_DIR}/tests/util_alias/alias_rows.cpp)
set(_alias_args ${CMAKE_SOURCE_DIR}/tests/util_alias/alias_types.txt
    ${CMAKE_SOURCE_DIR}/tests/util_alias/alias_exclusions.txt
    ${CMAKE_SOURCE_DIR}/tests/util_alias/alias_content.txt
    --headers ${CMAKE_SOURCE_DIR}/include/korvi ${KORVI_GEN_DIR}/include/korvi ${KORVI_GEN_DIR}/include/korvi/gen
    --exports ${KORVI_EXPORT_LISTS})
file(GLOB _alias_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/include/korvi/*.h)
add_custom_command(
  OUTPUT ${_alias_gen}
  COMMAND ${Python3_EXECUTABLE} -B ${CMAKE_SOURCE_DIR}/tools/alias_rows.py ${_alias_gen} ${_alias_args}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/alias_rows.py ${CMAKE_SOURCE_DIR}/cmake/korvi_exports.py
          ${CMAKE_SOURCE_DIR}/tests/util_alias/alias_types.txt
          ${CMAKE_SOURCE_DIR}/tests/util_alias/alias_exclusions.txt
          ${CMAKE_SOURCE_DIR}/tests/util_alias/alias_content.txt ${KORVI_EXPORT_LISTS} ${_alias_headers}
          ${KORVI_NDR_GEN_OUTPUTS}
  COMMENT "alias rows from the exported prototypes"
  VERBATIM)
target_sources(test_util_alias PRIVATE ${_alias_gen})
# The list of rows and exclusions, for a reader: ctest -R util_alias.rows -V
add_test(NAME util_alias.rows COMMAND ${Python3_EXECUTABLE} -B ${CMAKE_SOURCE_DIR}/tools/alias_rows.py --list
         ${_alias_args})
set_tests_properties(util_alias.rows PROPERTIES LABELS unit)
