# A program of its own for the allocator in a fresh process, and the path of
# the shared library, which a test loads and unloads.
if(TARGET test_hpool)
  add_executable(hpool_process_helper ${CMAKE_CURRENT_LIST_DIR}/helper/process_helper.cpp)
  target_link_libraries(hpool_process_helper PRIVATE korvi_static Threads::Threads)
  target_compile_definitions(hpool_process_helper PRIVATE _GNU_SOURCE)
  target_compile_options(hpool_process_helper PRIVATE ${KORVI_WARNINGS})
  add_dependencies(test_hpool hpool_process_helper korvi)
  target_compile_definitions(test_hpool PRIVATE
    KORVI_HPOOL_HELPER="$<TARGET_FILE:hpool_process_helper>"
    KORVI_SHARED_LIB="$<TARGET_FILE:korvi>")
endif()
