# One fuzz target's ctest run: every kept seed, then RUNS executions from
# libFuzzer seed SEED over a corpus emptied first, so that the inputs tried
# depend only on the tree and not on what earlier runs left behind.
# cmake -DFUZZER=<binary> -DCORPUS=<dir> -DSEEDS=<dir> -DRUNS=<n> -DSEED=<n> -P gate.cmake
file(REMOVE_RECURSE ${CORPUS})
file(MAKE_DIRECTORY ${CORPUS})
set(dirs ${CORPUS})
if(IS_DIRECTORY ${SEEDS})
  list(APPEND dirs ${SEEDS})
endif()
# A crash input written as an artifact must not land in the source tree;
# -reload=0: the corpus is not read back on a clock, which made runs of the
# same seed differ.
execute_process(
  COMMAND ${FUZZER} -seed=${SEED} -runs=${RUNS} -rss_limit_mb=2048 -timeout=60
          -reload=0 -print_final_stats=1 -artifact_prefix=${CORPUS}.artifact- ${dirs}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${rc})")
endif()
