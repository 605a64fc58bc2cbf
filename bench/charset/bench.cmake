# The baseline is glibc iconv (in libc). The test texts share the encoder of
# the conversion tests (tests/common/utf8.h).
target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
