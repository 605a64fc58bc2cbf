# The delay relay that joins the test's network namespaces (bench/smb builds
# its own copy in the benchmark tree).
if(NOT TARGET korvi_delay_relay)
  add_executable(korvi_delay_relay ${CMAKE_SOURCE_DIR}/tests/common/delay_relay.c)
  target_compile_options(korvi_delay_relay PRIVATE -Wall -Wextra)
endif()
if(TARGET test_smbc_longlink_peer)
  add_dependencies(test_smbc_longlink_peer korvi_delay_relay)
  target_compile_definitions(test_smbc_longlink_peer PRIVATE KORVI_DELAY_RELAY="$<TARGET_FILE:korvi_delay_relay>")
endif()
