# The baselines: LMDB (liblmdb-dev) and gdbm (libgdbm-dev), linked into the
# benchmark only.
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
target_link_libraries(bench_${name} PRIVATE PkgConfig::LMDB gdbm)
