# Baseline: OpenSSL's libcrypto, measured in the same run.
pkg_check_modules(BENCH_LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto)
target_link_libraries(bench_${name} PRIVATE PkgConfig::BENCH_LIBCRYPTO)
# RC4 and the one-shot HMAC are deprecated in OpenSSL 3 but still built.
target_compile_options(bench_${name} PRIVATE -Wno-deprecated-declarations)
