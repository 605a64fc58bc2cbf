# The daemon's default socket directory sits under the configured path prefix.
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/xgc/transport.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  "KORVI_PATH_PREFIX=\"${KORVI_PATH_PREFIX}\"")
