# The baseline: libevent 2 (libevent-dev), linked into the benchmark only.
pkg_check_modules(LIBEVENT_CORE REQUIRED IMPORTED_TARGET libevent_core)
target_link_libraries(bench_${name} PRIVATE PkgConfig::LIBEVENT_CORE)
