# The baseline (plain blocking read/write) is in the same source; the
# transfers need threads.
target_link_libraries(bench_${name} PRIVATE Threads::Threads)
