# The helpers run against a real database through the kvf backend module.
if(TARGET vrx_kvf)
  file(GLOB helpers_cases CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_cases.cpp)
  korvi_module_test(test_dsdb_helpers unit ${helpers_cases} ${CMAKE_SOURCE_DIR}/tests/common/command.cpp)
endif()
