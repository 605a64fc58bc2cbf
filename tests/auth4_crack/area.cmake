# The directory databases the tests open use the kvf backend of the test
# program itself (tests/CMakeLists.txt, korvi_test_kvf).
korvi_test_link(auth4_crack korvi_test_kvf)
