# The baseline is liblber of the OpenLDAP client library (libldap-dev),
# linked into the benchmark only.
pkg_check_modules(LBER REQUIRED IMPORTED_TARGET lber)
target_link_libraries(bench_${name} PRIVATE PkgConfig::LBER)
