# The kvf backend is a module file linked against the shared library.
if(TARGET vrx_kvf)
  korvi_module_test(test_vrx_kvf unit ${CMAKE_CURRENT_LIST_DIR}/kvf_backend_cases.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kvf_map_cases.cpp ${CMAKE_CURRENT_LIST_DIR}/kvf_shared_cases.cpp)
endif()
if(TARGET vrx_kvf AND NOT KORVI_SANITIZE)
  korvi_module_test(test_vrx_kvf_peer peer ${CMAKE_CURRENT_LIST_DIR}/kvf_slapd_peer_cases.cpp)
endif()
