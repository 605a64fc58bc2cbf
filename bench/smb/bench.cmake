# The SMB benchmark starts its peers itself: it needs the source tree's path.
target_compile_definitions(bench_smb PRIVATE KORVI_BENCH_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
