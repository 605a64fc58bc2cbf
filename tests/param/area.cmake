if(TARGET test_param)
  target_compile_definitions(test_param PRIVATE KORVI_VERSION_TEXT="${PROJECT_VERSION}")
  add_dependencies(test_param korvi_param_generated)
endif()
