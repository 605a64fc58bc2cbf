# Baseline: OpenSSL's libcrypto, measured in the same run.
pkg_check_modules(BENCH_LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto)
target_link_libraries(bench_${name} PRIVATE PkgConfig::BENCH_LIBCRYPTO)
