# The schema lookups run over the test fixture schema of the source tree.
target_compile_definitions(bench_${name} PRIVATE KORVI_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
