# abi.dlopen: the shared library loaded with dlopen from C and from Python's
# ctypes, as plugin hosts and language bindings load it (whole-tree builds: it
# calls the client library).
add_executable(abi_dlopen ${CMAKE_SOURCE_DIR}/tests/abi/dlopen.c)
set_target_properties(abi_dlopen PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON)
target_compile_options(abi_dlopen PRIVATE -Wall -Wextra -Werror)
target_link_libraries(abi_dlopen PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
add_dependencies(abi_dlopen korvi)
add_test(NAME abi.dlopen
  COMMAND ${CMAKE_SOURCE_DIR}/tests/abi/check_dlopen $<TARGET_FILE:korvi> $<TARGET_FILE:abi_dlopen>)
set_tests_properties(abi.dlopen PROPERTIES LABELS unit TIMEOUT 60)
