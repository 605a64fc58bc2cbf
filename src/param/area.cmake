# Configuration: the parameter table, both value records and every accessor
# are generated from src/param/parm_table.def by tools/paramgen.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
# The compiled-in default paths (PREFIX/korvi/etc/smb.conf, PREFIX/korvi/var/lock,
# ...) start with the install prefix unless this names another one; "/" gives
# the bare /korvi/... paths.
set(KORVI_PATH_PREFIX "" CACHE STRING "prefix of the compiled-in default paths; empty: the install prefix")
if(KORVI_PATH_PREFIX STREQUAL "")
  set(_korvi_path_prefix "${CMAKE_INSTALL_PREFIX}")
else()
  set(_korvi_path_prefix "${KORVI_PATH_PREFIX}")
endif()
string(REGEX REPLACE "/+$" "" _korvi_path_prefix "${_korvi_path_prefix}")
file(MAKE_DIRECTORY ${KORVI_GEN_DIR}/param)
set(_pg ${CMAKE_SOURCE_DIR}/tools/paramgen/paramgen.py)
set(_pg_out ${KORVI_GEN_DIR}/param/param_records.h ${KORVI_GEN_DIR}/param/parm_table.cpp
    ${KORVI_GEN_DIR}/param/param_accessors.cpp ${KORVI_GEN_DIR}/include/korvi/param_accessors.h
    ${KORVI_GEN_DIR}/param/param_accessor_table.cpp)
add_custom_command(
  OUTPUT ${_pg_out}
  COMMAND ${Python3_EXECUTABLE} -B ${_pg} --rows ${CMAKE_SOURCE_DIR}/src/param/parm_table.def
          --enums ${CMAKE_SOURCE_DIR}/src/param/enum_lists.def
          --records ${KORVI_GEN_DIR}/param/param_records.h --table ${KORVI_GEN_DIR}/param/parm_table.cpp
          --accessors ${KORVI_GEN_DIR}/param/param_accessors.cpp
          --header ${KORVI_GEN_DIR}/include/korvi/param_accessors.h
          --accessor-table ${KORVI_GEN_DIR}/param/param_accessor_table.cpp
  DEPENDS ${_pg} ${CMAKE_SOURCE_DIR}/src/param/parm_table.def ${CMAKE_SOURCE_DIR}/src/param/enum_lists.def
  COMMENT "paramgen"
  VERBATIM)
target_sources(korvi_obj PRIVATE ${_pg_out})
add_custom_target(korvi_param_generated DEPENDS ${_pg_out})
add_dependencies(korvi_obj korvi_param_generated)
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/param/dynconfig.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  "KORVI_PATH_PREFIX=\"${_korvi_path_prefix}\";KORVI_INSTALL_PREFIX=\"${CMAKE_INSTALL_PREFIX}\"")
# The hooks are installed from static initializers of install.cpp, which no
# caller references; make every program linking the archive keep it.
target_link_options(korvi_obj INTERFACE "LINKER:--undefined=korvi_param_install_anchor")
