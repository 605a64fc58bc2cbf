# The kvf backend is a module file linked against the shared library, so its
# tests link that library too: a second, static copy would keep registries
# of its own that the module never sees.
if(TARGET vrx_kvf)
  add_executable(test_vrx_kvf ${CMAKE_CURRENT_LIST_DIR}/kvf_backend_cases.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kvf_map_cases.cpp)
  target_link_libraries(test_vrx_kvf PRIVATE korvi GTest::gtest GTest::gtest_main)
  target_compile_definitions(test_vrx_kvf PRIVATE _GNU_SOURCE VRX_MODULE_DIR="${CMAKE_BINARY_DIR}/vrx")
  target_compile_options(test_vrx_kvf PRIVATE ${KORVI_WARNINGS})
  add_dependencies(test_vrx_kvf vrx_kvf)
  gtest_discover_tests(test_vrx_kvf TEST_PREFIX "test_vrx_kvf." DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS unit TIMEOUT 600)
endif()
if(TARGET vrx_kvf AND NOT KORVI_SANITIZE)
  add_executable(test_vrx_kvf_peer ${CMAKE_CURRENT_LIST_DIR}/kvf_slapd_peer_cases.cpp)
  target_link_libraries(test_vrx_kvf_peer PRIVATE korvi GTest::gtest GTest::gtest_main)
  target_compile_definitions(test_vrx_kvf_peer PRIVATE _GNU_SOURCE VRX_MODULE_DIR="${CMAKE_BINARY_DIR}/vrx"
    KORVI_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_compile_options(test_vrx_kvf_peer PRIVATE ${KORVI_WARNINGS})
  add_dependencies(test_vrx_kvf_peer vrx_kvf)
  gtest_discover_tests(test_vrx_kvf_peer TEST_PREFIX "test_vrx_kvf_peer." DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS peer TIMEOUT 600)
endif()
