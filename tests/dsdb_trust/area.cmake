# The trust code over a real database.
if(TARGET vrx_kvf)
  korvi_module_test(test_dsdb_trust_db unit ${CMAKE_CURRENT_LIST_DIR}/trust_db_cases.cpp)
endif()
