# The freed-memory scan names the directory database's frames: the test
# program's own symbols must be visible to backtrace_symbols.
if(TARGET test_auth4_sam)
  target_link_options(test_auth4_sam PRIVATE -rdynamic)
endif()

# Its directory databases use the kvf backend of the test program itself
# (tests/CMakeLists.txt, korvi_test_kvf).
korvi_test_link(auth4_sam korvi_test_kvf)
