# The helpers run against a real database through the kvf backend module,
# which is linked against the shared library; so are these cases (a static
# copy would keep registries of its own that the module never sees).
if(TARGET vrx_kvf)
  add_executable(test_dsdb_helpers ${CMAKE_CURRENT_LIST_DIR}/helpers_cases.cpp ${CMAKE_CURRENT_LIST_DIR}/samdb_result_cases.cpp
    ${CMAKE_CURRENT_LIST_DIR}/extended_dn_cases.cpp ${CMAKE_CURRENT_LIST_DIR}/reference_cases.cpp
    ${CMAKE_SOURCE_DIR}/tests/common/command.cpp)
  target_link_libraries(test_dsdb_helpers PRIVATE korvi GTest::gtest GTest::gtest_main)
  target_include_directories(test_dsdb_helpers PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(test_dsdb_helpers PRIVATE _GNU_SOURCE VRX_MODULE_DIR="${CMAKE_BINARY_DIR}/vrx"
    KORVI_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_compile_options(test_dsdb_helpers PRIVATE ${KORVI_WARNINGS})
  add_dependencies(test_dsdb_helpers vrx_kvf)
  gtest_discover_tests(test_dsdb_helpers TEST_PREFIX "test_dsdb_helpers." DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS unit TIMEOUT 600)
endif()
