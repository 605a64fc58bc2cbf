# examples/smb_threads.c built against the installed tree and run against
# impacket (tests/smbc/threads_example.sh): in the normal tree, and in the
# sanitizer trees with the example compiled under the tree's sanitizer, so
# that ThreadSanitizer and AddressSanitizer see a threaded host end to end.
set(_threads_example_flags "")
if(KORVI_SANITIZE STREQUAL "address")
  set(_threads_example_flags "-fsanitize=address,undefined -fno-omit-frame-pointer")
elseif(KORVI_SANITIZE STREQUAL "thread")
  set(_threads_example_flags "-fsanitize=thread -fno-omit-frame-pointer")
endif()
add_test(NAME threads.example
  COMMAND ${CMAKE_SOURCE_DIR}/tests/smbc/threads_example.sh ${CMAKE_BINARY_DIR} ${CMAKE_C_COMPILER}
          "${_threads_example_flags}")
set_tests_properties(threads.example PROPERTIES LABELS "peer;threads" TIMEOUT 300)
