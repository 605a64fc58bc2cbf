# The identity-mapping stand-in daemon of the client's own tests.
if(TARGET test_auth4_xgc)
  target_sources(test_auth4_xgc PRIVATE ${CMAKE_SOURCE_DIR}/tests/xgc/support/standin.cpp)
  target_include_directories(test_auth4_xgc PRIVATE ${CMAKE_SOURCE_DIR}/tests/xgc)
endif()
