# The SAM checks run against a real database through the kvf backend
# module, which is linked against the shared library; so are these cases.
if(TARGET vrx_kvf)
  add_executable(test_auth4_sam_db ${CMAKE_CURRENT_LIST_DIR}/account_cases.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sam_backend_cases.cpp)
  target_link_libraries(test_auth4_sam_db PRIVATE korvi GTest::gtest GTest::gtest_main)
  target_include_directories(test_auth4_sam_db PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(test_auth4_sam_db PRIVATE _GNU_SOURCE VRX_MODULE_DIR="${CMAKE_BINARY_DIR}/vrx"
    KORVI_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_compile_options(test_auth4_sam_db PRIVATE ${KORVI_WARNINGS})
  add_dependencies(test_auth4_sam_db vrx_kvf)
  gtest_discover_tests(test_auth4_sam_db TEST_PREFIX "test_auth4_sam_db." DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS unit TIMEOUT 600)
endif()
