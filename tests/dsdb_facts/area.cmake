# The facts run against a real database through the kvf backend module,
# which is linked against the shared library; so are these cases.
if(TARGET vrx_kvf)
  file(GLOB facts_cases CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_cases.cpp)
  add_executable(test_dsdb_facts ${facts_cases} ${CMAKE_SOURCE_DIR}/tests/common/command.cpp)
  target_link_libraries(test_dsdb_facts PRIVATE korvi GTest::gtest GTest::gtest_main)
  target_include_directories(test_dsdb_facts PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(test_dsdb_facts PRIVATE _GNU_SOURCE VRX_MODULE_DIR="${CMAKE_BINARY_DIR}/vrx"
    KORVI_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_compile_options(test_dsdb_facts PRIVATE ${KORVI_WARNINGS})
  add_dependencies(test_dsdb_facts vrx_kvf)
  gtest_discover_tests(test_dsdb_facts TEST_PREFIX "test_dsdb_facts." DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS unit TIMEOUT 600)
endif()
