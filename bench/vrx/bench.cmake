# The baseline: LMDB (liblmdb-dev), linked into the benchmark only. The kvf
# backend is a module file linked against the shared library, so this
# benchmark links that library instead of the static archive: a second copy
# would keep registries of its own that the module never sees.
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
set_property(TARGET bench_${name} PROPERTY LINK_LIBRARIES korvi benchmark::benchmark PkgConfig::LMDB)
if(TARGET vrx_kvf)
  add_dependencies(bench_${name} vrx_kvf)
endif()
target_compile_definitions(bench_${name} PRIVATE VRX_MODULE_DIR="${CMAKE_BINARY_DIR}/vrx")
