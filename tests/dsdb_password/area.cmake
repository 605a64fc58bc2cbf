# The password writes over a real database go through the kvf backend module,
# which is linked against the shared library; so are these cases.
if(TARGET vrx_kvf)
  add_executable(test_dsdb_password_db ${CMAKE_CURRENT_LIST_DIR}/password_db_cases.cpp)
  target_link_libraries(test_dsdb_password_db PRIVATE korvi GTest::gtest GTest::gtest_main)
  target_include_directories(test_dsdb_password_db PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src ${KORVI_GEN_DIR})
  target_compile_definitions(test_dsdb_password_db PRIVATE _GNU_SOURCE VRX_MODULE_DIR="${CMAKE_BINARY_DIR}/vrx")
  target_compile_options(test_dsdb_password_db PRIVATE ${KORVI_WARNINGS})
  add_dependencies(test_dsdb_password_db vrx_kvf)
  gtest_discover_tests(test_dsdb_password_db TEST_PREFIX "test_dsdb_password_db." DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS unit TIMEOUT 600)
endif()
