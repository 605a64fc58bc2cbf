# The second process of the cross-process lock and store tests.
if(TARGET test_security_schannel)
  add_executable(security_schannel_peer_prog ${CMAKE_CURRENT_LIST_DIR}/support_prog/schannel_peer.cpp)
  target_link_libraries(security_schannel_peer_prog PRIVATE korvi_static)
  target_include_directories(security_schannel_peer_prog PRIVATE ${CMAKE_SOURCE_DIR}/src ${KORVI_GEN_DIR})
  add_dependencies(test_security_schannel security_schannel_peer_prog)
  target_compile_definitions(test_security_schannel PRIVATE
    KORVI_SCHANNEL_PEER_PROG="$<TARGET_FILE:security_schannel_peer_prog>")
endif()
