# scripts/demo against the tree already built (the suite never rebuilds it):
# impacket at SMB 2.0.2, and ksmbd at 3.1.1 with signing and encryption
# (skipped where the VM's packages are missing).
foreach(_demo_mode impacket ksmbd)
  set(_demo_args --no-build --build-dir ${CMAKE_BINARY_DIR})
  if(_demo_mode STREQUAL "ksmbd")
    list(APPEND _demo_args --ksmbd)
  endif()
  add_test(NAME demo.${_demo_mode} COMMAND ${CMAKE_SOURCE_DIR}/scripts/demo ${_demo_args})
  set_tests_properties(demo.${_demo_mode} PROPERTIES LABELS peer TIMEOUT 300 SKIP_RETURN_CODE 77)
endforeach()
