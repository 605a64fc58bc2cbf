# The status tables and constant headers are generated from the published
# code tables in tools/statusgen/data. The generator also runs at configure
# time, so that the public headers exist before anything compiles (other
# areas' sources and tests include them) even outside Ninja's ordering.
find_package(Python3 COMPONENTS Interpreter QUIET)
if(Python3_EXECUTABLE)
  set(KORVI_STATUSGEN_PYTHON ${Python3_EXECUTABLE})
else()
  set(KORVI_STATUSGEN_PYTHON /usr/bin/python3)
endif()
set(statusgen_dir ${CMAKE_SOURCE_DIR}/tools/statusgen)
set(statusgen_inputs
    ${statusgen_dir}/statusgen.py ${statusgen_dir}/own_rows.py
    ${statusgen_dir}/data/ntstatus.tsv ${statusgen_dir}/data/win32.tsv
    ${statusgen_dir}/data/hresult.tsv ${statusgen_dir}/data/nerr.tsv)
set(statusgen_outputs
    ${KORVI_GEN_DIR}/include/korvi/ntstatus_codes.h
    ${KORVI_GEN_DIR}/include/korvi/werror_codes.h
    ${KORVI_GEN_DIR}/include/korvi/hresult_codes.h
    ${KORVI_GEN_DIR}/include/korvi/doserr_codes.h
    ${KORVI_GEN_DIR}/status/tables.cpp)

execute_process(
  COMMAND ${KORVI_STATUSGEN_PYTHON} ${statusgen_dir}/statusgen.py ${KORVI_GEN_DIR}
  RESULT_VARIABLE statusgen_rc)
if(NOT statusgen_rc EQUAL 0)
  message(FATAL_ERROR "tools/statusgen failed (${statusgen_rc})")
endif()

add_custom_command(
  OUTPUT ${statusgen_outputs}
  COMMAND ${KORVI_STATUSGEN_PYTHON} ${statusgen_dir}/statusgen.py ${KORVI_GEN_DIR}
  # the generator keeps unchanged files; touch them so the rule is satisfied
  COMMAND ${CMAKE_COMMAND} -E touch_nocreate ${statusgen_outputs}
  DEPENDS ${statusgen_inputs}
  COMMENT "Generating status tables and constant headers"
  VERBATIM)
add_custom_target(korvi_statusgen DEPENDS ${statusgen_outputs})
target_sources(korvi_obj PRIVATE ${statusgen_outputs})
add_dependencies(korvi_obj korvi_statusgen)
