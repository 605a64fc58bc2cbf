# Attaching the schema needs a real database through the kvf backend module,
# which is linked against the shared library; so are these cases.
if(TARGET vrx_kvf)
  add_executable(test_dsdb_schema_attach ${CMAKE_CURRENT_LIST_DIR}/attach_cases.cpp)
  target_link_libraries(test_dsdb_schema_attach PRIVATE korvi GTest::gtest GTest::gtest_main)
  target_include_directories(test_dsdb_schema_attach PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(test_dsdb_schema_attach PRIVATE _GNU_SOURCE VRX_MODULE_DIR="${CMAKE_BINARY_DIR}/vrx"
    KORVI_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_compile_options(test_dsdb_schema_attach PRIVATE ${KORVI_WARNINGS})
  add_dependencies(test_dsdb_schema_attach vrx_kvf)
  gtest_discover_tests(test_dsdb_schema_attach TEST_PREFIX "test_dsdb_schema_attach." DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS unit TIMEOUT 600)
endif()
