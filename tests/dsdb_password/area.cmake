# The password writes over a real database.
if(TARGET vrx_kvf)
  korvi_module_test(test_dsdb_password_db unit ${CMAKE_CURRENT_LIST_DIR}/password_db_cases.cpp)
endif()
