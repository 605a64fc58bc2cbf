# The second process of the cross-process lock and store tests.
if(TARGET test_auth_schannel)
  add_executable(auth_schannel_peer_prog ${CMAKE_CURRENT_LIST_DIR}/support_prog/schannel_peer.cpp)
  target_link_libraries(auth_schannel_peer_prog PRIVATE korvi_static)
  target_include_directories(auth_schannel_peer_prog PRIVATE ${CMAKE_SOURCE_DIR}/src ${KORVI_GEN_DIR})
  add_dependencies(test_auth_schannel auth_schannel_peer_prog)
  target_compile_definitions(test_auth_schannel PRIVATE
    KORVI_SCHANNEL_PEER_PROG="$<TARGET_FILE:auth_schannel_peer_prog>")
endif()
