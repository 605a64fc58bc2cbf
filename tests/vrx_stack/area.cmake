# Module files the loader tests copy into directories of their own.
if(TARGET test_vrx_stack)
  foreach(mod a b exists)
    add_library(vrx_testmod_${mod} MODULE ${CMAKE_CURRENT_LIST_DIR}/modfile/logmod.c)
    set_target_properties(vrx_testmod_${mod} PROPERTIES PREFIX "" OUTPUT_NAME "testmod_${mod}")
    if(mod STREQUAL "exists")
      target_compile_definitions(vrx_testmod_${mod} PRIVATE VRX_TEST_MODULE_NAME="${mod}" VRX_TEST_MODULE_RESULT=68)
    else()
      target_compile_definitions(vrx_testmod_${mod} PRIVATE VRX_TEST_MODULE_NAME="${mod}" VRX_TEST_MODULE_RESULT=0)
    endif()
    add_dependencies(test_vrx_stack vrx_testmod_${mod})
    target_compile_definitions(test_vrx_stack PRIVATE VRX_TESTMOD_${mod}="$<TARGET_FILE:vrx_testmod_${mod}>")
  endforeach()
endif()
# The scope entries are called from C (support/c_scope.c), as a C program
# passes an enumeration: any int.
if(TARGET test_vrx_stack)
  target_sources(test_vrx_stack PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support/c_scope.c)
endif()
