# The product version text of korvi_version_string.
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/platform/general.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS KORVI_VERSION_TEXT="${PROJECT_VERSION}")
