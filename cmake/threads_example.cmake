# examples/smb_threads.c and examples/smb_owner_thread.c built against the
# installed tree and run against impacket (tests/smbc/threads_example.sh): in
# the normal tree, and in the sanitizer trees with the example compiled
# under the tree's sanitizer, so that ThreadSanitizer and AddressSanitizer
# see a threaded host end to end.
set(_threads_example_flags "")
set(_threads_example_libs "")
if(KORVI_SANITIZE STREQUAL "address")
  # The library checks calls through function pointers (a C++ check):
  # its handlers live in the C++ part of the runtime, which needs libstdc++.
  set(_threads_example_flags "-fsanitize=address,undefined -fsanitize-link-c++-runtime -fno-omit-frame-pointer")
  set(_threads_example_libs "-lstdc++")
elseif(KORVI_SANITIZE STREQUAL "thread")
  set(_threads_example_flags "-fsanitize=thread -fno-omit-frame-pointer")
endif()
add_test(NAME threads.example
  COMMAND ${CMAKE_SOURCE_DIR}/tests/smbc/threads_example.sh ${CMAKE_BINARY_DIR} ${CMAKE_C_COMPILER}
          "${_threads_example_flags}" "${_threads_example_libs}")
set_tests_properties(threads.example PROPERTIES LABELS "peer;threads" TIMEOUT 300)
# examples/smb_owner_thread.c the same way: one thread owns the library, the
# workers reach it through the thread proxy only.
add_test(NAME threads.owner_example
  COMMAND ${CMAKE_SOURCE_DIR}/tests/smbc/threads_example.sh --example smb_owner_thread ${CMAKE_BINARY_DIR}
          ${CMAKE_C_COMPILER} "${_threads_example_flags}" "${_threads_example_libs}")
set_tests_properties(threads.owner_example PROPERTIES LABELS "peer;threads" TIMEOUT 300)
