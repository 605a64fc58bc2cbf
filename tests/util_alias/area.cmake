# The rows of the table for functions above util run in the trees that
# build their areas (a tree of one lower area leaves them out).
foreach(_alias_area platform param security db ndr registry auth smbc dns vrx dsdb)
  if(_alias_area IN_LIST KORVI_ACTIVE_AREAS)
    target_compile_definitions(test_util_alias PRIVATE KORVI_ALIAS_${_alias_area})
  endif()
endforeach()
