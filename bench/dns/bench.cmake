# The baseline is ldns (libldns-dev): its wire-to-packet and packet-to-wire
# conversions, linked into the benchmark only.
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
target_link_libraries(bench_${name} PRIVATE PkgConfig::LDNS)
