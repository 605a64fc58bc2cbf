# Attaching the schema needs a real database through the kvf backend module.
if(TARGET vrx_kvf)
  korvi_module_test(test_dsdb_schema_attach unit ${CMAKE_CURRENT_LIST_DIR}/attach_cases.cpp)
endif()
