# The freed-memory scan names the directory database's frames: the test
# program's own symbols must be visible to backtrace_symbols.
if(TARGET test_auth4_sam)
  target_link_options(test_auth4_sam PRIVATE -rdynamic)
endif()
