# Baseline: LMDB (liblmdb-dev) for the users and OpenSSL's libcrypto for the
# NTLMv2 check, linked into the benchmark only.
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
pkg_check_modules(BENCH_LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto)
target_link_libraries(bench_${name} PRIVATE PkgConfig::LMDB PkgConfig::BENCH_LIBCRYPTO)
