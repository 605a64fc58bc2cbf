# The product syntaxes with the schema table installed, over a real kvf
# database: linked against the shared library, which carries the table and
# the backend module's registries.
if(TARGET vrx_kvf)
  add_executable(test_dsdb_vrxops ${CMAKE_CURRENT_LIST_DIR}/vrxops_cases.cpp)
  target_link_libraries(test_dsdb_vrxops PRIVATE korvi GTest::gtest GTest::gtest_main)
  target_include_directories(test_dsdb_vrxops PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(test_dsdb_vrxops PRIVATE _GNU_SOURCE VRX_MODULE_DIR="${CMAKE_BINARY_DIR}/vrx"
    KORVI_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_compile_options(test_dsdb_vrxops PRIVATE ${KORVI_WARNINGS})
  add_dependencies(test_dsdb_vrxops vrx_kvf)
  gtest_discover_tests(test_dsdb_vrxops TEST_PREFIX "test_dsdb_vrxops." DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS unit TIMEOUT 600)
endif()
