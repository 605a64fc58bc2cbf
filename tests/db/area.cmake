# examples/kvf_store.c built against an installed tree with pkg-config and
# run, as a user would (needs the whole library installed, so only in a
# full, unsanitized build).
if(NOT KORVI_SANITIZE AND NOT KORVI_AREAS)
  add_test(NAME examples.kvf_store
    COMMAND ${CMAKE_SOURCE_DIR}/tests/db/kvf_example_test.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  set_tests_properties(examples.kvf_store PROPERTIES LABELS unit TIMEOUT 120)
endif()
