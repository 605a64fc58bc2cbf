target_link_libraries(bench_rpc PRIVATE PkgConfig::KORVI_DEPS)
