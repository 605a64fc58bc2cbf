# The kvf backend is a module file, vrx/kvf.so in the build tree, that
# vrx_init loads from VRX_MODULES_PATH or the installed modules directory:
# korvi/vrx beside the installed libkorvi.so (LIBDIR/korvi/vrx), found from
# the library's own place so that any install prefix works; the configured
# LIBDIR/korvi/vrx when the library's place cannot be told.
# The test programs that open directory databases of their own compile the
# same files into a static library (tests/CMakeLists.txt).
set(KORVI_VRX_KVF_SOURCES
    ${CMAKE_SOURCE_DIR}/src/vrx/modules/kvf/kvf_backend.cpp ${CMAKE_SOURCE_DIR}/src/vrx/modules/kvf/kvf_cache.cpp
    ${CMAKE_SOURCE_DIR}/src/vrx/modules/kvf/kvf_index.cpp ${CMAKE_SOURCE_DIR}/src/vrx/modules/kvf/kvf_search.cpp
    ${CMAKE_SOURCE_DIR}/src/vrx/modules/kvf/kvf_transaction.cpp)
if(NOT KORVI_FUZZ)
  # The module's invariant checks report through a copy of the allocator's
  # assertion handler: the shared library does not export it.
  add_library(vrx_kvf MODULE ${KORVI_VRX_KVF_SOURCES} ${CMAKE_SOURCE_DIR}/src/os/assert.cpp)
  set_target_properties(vrx_kvf PROPERTIES PREFIX "" OUTPUT_NAME "kvf"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/vrx)
  target_link_libraries(vrx_kvf PRIVATE korvi)
  target_include_directories(vrx_kvf PRIVATE ${CMAKE_SOURCE_DIR}/include ${KORVI_GEN_DIR}/include
    ${CMAKE_SOURCE_DIR}/src)
  # KORVI_CHECK_TEARDOWNS: the module is the tree's code, held to the
  # library's checks of dropped teardown results (include/korvi/export.h).
  target_compile_definitions(vrx_kvf PRIVATE _GNU_SOURCE KORVI_CHECK_TEARDOWNS)
  target_compile_options(vrx_kvf PRIVATE ${KORVI_WARNINGS} -fvisibility=hidden)
  if(KORVI_WERROR)
    target_compile_options(vrx_kvf PRIVATE -Werror)
  endif()
endif()
include(GNUInstallDirs)
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/vrx/context.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  "KORVI_VRX_MODULES_DIR=\"${CMAKE_INSTALL_FULL_LIBDIR}/korvi/vrx\"")
if(TARGET vrx_kvf)
  install(TARGETS vrx_kvf LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/korvi/vrx)
endif()
