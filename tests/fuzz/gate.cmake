# One fuzz target's ctest run: every kept seed, then RUNS executions from
# libFuzzer seed SEED over a corpus emptied first, so that the inputs tried
# depend only on the tree and not on what earlier runs left behind.
# cmake -DFUZZER=<binary> -DCORPUS=<dir> -DSEEDS=<dir> -DRUNS=<n> -DSEED=<n> -DUSE_CMP=<0|1> -P gate.cmake
file(REMOVE_RECURSE ${CORPUS})
file(MAKE_DIRECTORY ${CORPUS})
set(dirs ${CORPUS})
if(IS_DIRECTORY ${SEEDS})
  list(APPEND dirs ${SEEDS})
endif()
# A crash input written as an artifact must not land in the source tree;
# -reload=0: the corpus is not read back on a clock, which made runs of the
# same seed differ.
# Address randomisation off: libFuzzer takes the operands of comparisons as
# dictionary words, and where those are addresses a randomised layout gave
# the same seed other inputs from run to run. Where the personality call is
# refused (some containers), the run goes on with the layout it gets.
set(norandom)
find_program(SETARCH setarch)
if(SETARCH)
  execute_process(COMMAND ${SETARCH} -R true RESULT_VARIABLE setarch_rc OUTPUT_QUIET ERROR_QUIET)
  if(setarch_rc EQUAL 0)
    set(norandom ${SETARCH} -R)
  endif()
endif()
execute_process(
  COMMAND ${norandom} ${FUZZER} -seed=${SEED} -runs=${RUNS} -use_cmp=${USE_CMP} -rss_limit_mb=2048 -timeout=60
          -reload=0 -print_final_stats=1 -artifact_prefix=${CORPUS}.artifact- ${dirs}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${rc})")
endif()
