file(GLOB _util_fragments ${CMAKE_CURRENT_LIST_DIR}/*/*.cmake)
foreach(f IN LISTS _util_fragments)
include(${f})
endforeach()
