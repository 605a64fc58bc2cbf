# The directory databases the tests open use the kvf backend of the test
# program itself (tests/CMakeLists.txt, korvi_test_kvf).
korvi_test_link(dsdb_sam korvi_test_kvf)
