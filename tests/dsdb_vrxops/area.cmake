# The product syntaxes with the schema table installed, over a real kvf
# database (the shared library carries the table).
if(TARGET vrx_kvf)
  korvi_module_test(test_dsdb_vrxops unit ${CMAKE_CURRENT_LIST_DIR}/vrxops_cases.cpp)
endif()
