# The benchmark starts its own throw-away realm with the heimdal-kdc peer.
target_compile_definitions(bench_krb5 PRIVATE KORVI_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
