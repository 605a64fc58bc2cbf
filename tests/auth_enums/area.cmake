# The entries are called from C (support/c_callers.c), as a C program passes
# an enumeration: any int, which C++ code could not even make.
if(TARGET test_auth_enums)
  target_sources(test_auth_enums PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support/c_callers.c)
endif()
