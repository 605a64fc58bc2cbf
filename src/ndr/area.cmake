# Generated marshalling: every idl/*.idl becomes a C header
# (<korvi/gen/ndr_<file>.h>), an internal header ("ndr/ndr_<file>_int.h")
# and a C++ source compiled into the library. The test IDLs under
# tests/ndr_gen/ are generated here too but compiled only into the test,
# fuzz and benchmark programs that use them.
find_package(Python3 COMPONENTS Interpreter REQUIRED)

set(KORVI_NDRGEN ${CMAKE_SOURCE_DIR}/tools/ndrgen/ndrgen.py)
file(GLOB KORVI_IDL_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/idl/*.idl)
file(MAKE_DIRECTORY ${KORVI_GEN_DIR}/include/korvi/gen ${KORVI_GEN_DIR}/ndr ${KORVI_GEN_DIR}/deps)

# korvi_ndrgen(<idl> <header> <header-include> <out-var>): one generator run.
# The names the header declares exported go to exports/ndr_<file>.exports,
# which the version script of the library reads (top-level CMakeLists.txt).
# The run's depfile names what it read (the file, what it imports, the
# generator's modules), so editing one IDL file reruns only the files that
# import it; outputs whose bytes stay the same keep their time, so only the
# objects that include what changed are compiled again.
function(korvi_ndrgen idl header header_include out_var)
  get_filename_component(base ${idl} NAME_WE)
  set(src ${KORVI_GEN_DIR}/ndr/ndr_${base}.cpp)
  set(int ${KORVI_GEN_DIR}/ndr/ndr_${base}_int.h)
  set(exports ${KORVI_GEN_DIR}/exports/ndr_${base}.exports)
  set(depfile ${KORVI_GEN_DIR}/deps/ndr_${base}.d)
  add_custom_command(
    OUTPUT ${header} ${src} ${int} ${exports}
    COMMAND ${Python3_EXECUTABLE} -B ${KORVI_NDRGEN} -I ${CMAKE_SOURCE_DIR}/idl
            --header ${header} --source ${src} --internal ${int} --exports ${exports}
            --header-include ${header_include} --depfile ${depfile} --no-name-check ${idl}
    DEPENDS ${idl} ${KORVI_NDRGEN}
    DEPFILE ${depfile}
    COMMENT "ndrgen ${base}.idl"
    VERBATIM)
  set(${out_var} ${header} ${src} ${int} PARENT_SCOPE)
endfunction()

# korvi_ndr_check_names(<name> <out-var> <idl>...): the IDL files of one
# directory are one library, so none may define a name another defines.
# The runs above skip that check (it reads every file of the directory);
# this one run makes it for all of them.
function(korvi_ndr_check_names name out_var)
  set(stamp ${KORVI_GEN_DIR}/ndr/${name}_names.stamp)
  set(depfile ${KORVI_GEN_DIR}/deps/${name}_names.d)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${Python3_EXECUTABLE} -B ${KORVI_NDRGEN} --check-names ${stamp} --depfile ${depfile} ${ARGN}
    DEPENDS ${ARGN} ${KORVI_NDRGEN}
    DEPFILE ${depfile}
    COMMENT "ndrgen: unique names in ${name}/*.idl"
    VERBATIM)
  set(${out_var} ${stamp} PARENT_SCOPE)
endfunction()

set(KORVI_NDR_GEN_OUTPUTS "")
foreach(idl IN LISTS KORVI_IDL_FILES)
  get_filename_component(base ${idl} NAME_WE)
  korvi_ndrgen(${idl} ${KORVI_GEN_DIR}/include/korvi/gen/ndr_${base}.h "<korvi/gen/ndr_${base}.h>" outs)
  target_sources(korvi_obj PRIVATE ${outs})
  list(APPEND KORVI_NDR_GEN_OUTPUTS ${outs})
  list(APPEND KORVI_GENERATED_EXPORT_LISTS ${KORVI_GEN_DIR}/exports/ndr_${base}.exports)
endforeach()

file(GLOB KORVI_NDR_TEST_IDL CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/ndr_gen/*.idl)
set(KORVI_NDR_TEST_SOURCES "")
foreach(idl IN LISTS KORVI_NDR_TEST_IDL)
  get_filename_component(base ${idl} NAME_WE)
  korvi_ndrgen(${idl} ${KORVI_GEN_DIR}/ndr/ndr_${base}.h "\"ndr/ndr_${base}.h\"" outs)
  list(APPEND KORVI_NDR_GEN_OUTPUTS ${outs})
  list(APPEND KORVI_NDR_TEST_SOURCES ${KORVI_GEN_DIR}/ndr/ndr_${base}.cpp)
endforeach()

korvi_ndr_check_names(idl names_stamp ${KORVI_IDL_FILES})
list(APPEND KORVI_NDR_GEN_OUTPUTS ${names_stamp})
if(KORVI_NDR_TEST_IDL)
  korvi_ndr_check_names(ndr_gen names_stamp ${KORVI_NDR_TEST_IDL})
  list(APPEND KORVI_NDR_GEN_OUTPUTS ${names_stamp})
endif()

# Everything that links the library may include generated headers, so the
# generator runs before any of the library's objects are compiled.
add_custom_target(korvi_ndr_generated DEPENDS ${KORVI_NDR_GEN_OUTPUTS})
add_dependencies(korvi_obj korvi_ndr_generated)
set_property(GLOBAL PROPERTY KORVI_NDR_TEST_SOURCES "${KORVI_NDR_TEST_SOURCES}")

# The test, fuzz, torture and benchmark targets are defined after this
# file; hand them the generated test marshalling once they exist.
function(korvi_ndr_attach_test_sources)
  get_property(srcs GLOBAL PROPERTY KORVI_NDR_TEST_SOURCES)
  foreach(t test_ndr_gen test_ndr_gen_peer fuzz_ndr_gen_fuzz bench_ndr test_torture)
    if(TARGET ${t})
      target_sources(${t} PRIVATE ${srcs})
      add_dependencies(${t} korvi_ndr_generated)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL korvi_ndr_attach_test_sources)

if(KORVI_TESTS)
  enable_testing()
  add_test(NAME ndr_gen.ndrgen_python
    COMMAND ${Python3_EXECUTABLE} -B -m unittest discover -s ${CMAKE_SOURCE_DIR}/tools/ndrgen -p "test_*.py")
  set_tests_properties(ndr_gen.ndrgen_python PROPERTIES LABELS unit)
endif()
