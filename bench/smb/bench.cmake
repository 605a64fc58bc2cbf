# The SMB benchmark starts its peers itself: it needs the source tree's path.
target_compile_definitions(bench_smb PRIVATE KORVI_BENCH_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
# The long-link cases' delay relay, as the tests build it.
if(NOT TARGET korvi_delay_relay)
  add_executable(korvi_delay_relay ${CMAKE_SOURCE_DIR}/tests/common/delay_relay.c)
  target_compile_options(korvi_delay_relay PRIVATE -Wall -Wextra)
endif()
add_dependencies(bench_smb korvi_delay_relay)
target_compile_definitions(bench_smb PRIVATE KORVI_DELAY_RELAY="$<TARGET_FILE:korvi_delay_relay>")
