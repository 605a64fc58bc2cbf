# Examples built as a user builds them, against an installed tree, and run
# by the test suite: scripts/example installs the build tree into a
# temporary prefix, compiles the sources with pkg-config against it, runs
# the check and removes it all.
#
#   korvi_example_test(NAME <test> SOURCES <examples/x.c>... CHECK <script> [ARGS <arg>...]
#                      [LABELS <label>...] [TIMEOUT <s>])
#
# LABELS defaults to peer (the checks start their peers themselves), TIMEOUT
# to 300. Status 77 from the check (a peer's packages missing) skips.
function(korvi_example_test)
  cmake_parse_arguments(EX "" "NAME;CHECK;TIMEOUT" "SOURCES;ARGS;LABELS" ${ARGN})
  if(NOT EX_LABELS)
    set(EX_LABELS peer)
  endif()
  if(NOT EX_TIMEOUT)
    set(EX_TIMEOUT 300)
  endif()
  add_test(NAME ${EX_NAME}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/example --build-dir ${CMAKE_BINARY_DIR} ${EX_SOURCES}
            -- ${CMAKE_SOURCE_DIR}/${EX_CHECK} ${EX_ARGS})
  set_tests_properties(${EX_NAME} PROPERTIES LABELS "${EX_LABELS}" TIMEOUT ${EX_TIMEOUT} SKIP_RETURN_CODE 77)
endfunction()

# The RPC examples: a share list through srvsvc's generated call, and samr
# called through its interface table.
korvi_example_test(NAME example.srvsvc_shares SOURCES examples/srvsvc_shares.c
                   CHECK tests/examples/srvsvc_shares.sh)
korvi_example_test(NAME example.samr_domains SOURCES examples/samr_domains.c
                   CHECK tests/examples/samr_domains.sh)

# The README's walk of a share: smb_copy -r over names that need encoding,
# against impacket's server.
korvi_example_test(NAME example.smb_tree SOURCES examples/smb_copy.c
                   CHECK tests/examples/smb_tree.sh)

# Every row of the README's table of first errors, made to happen against
# impacket's server and ksmbd, with the message the user sees.
korvi_example_test(NAME example.error_table SOURCES examples/smb_copy.c tests/examples/errors_probe.c
                   CHECK tests/examples/error_table.sh)

# The dialect notes of the _send forms in cli_file.h and cli_list.h, for a
# sample of them, against impacket's server at NT1 and SMB 2.0.2.
korvi_example_test(NAME example.send_dialects SOURCES tests/examples/send_dialects.c
                   CHECK tests/examples/send_dialects.sh)

# The kvf example: a database made, read, traversed and changed, and read by
# a second process while the first commits (no peer needed).
korvi_example_test(NAME example.kvf_store SOURCES examples/kvf_store.c
                   CHECK tests/examples/kvf_store.sh LABELS unit TIMEOUT 120)

# The library from several Python threads through ctypes, every call under
# one lock: a share's folder listed and read, kvf records stored and fetched.
korvi_example_test(NAME example.python_threads SOURCES examples/python_threads.py
                   CHECK tests/examples/python_threads.sh)

# The lock-way threaded example against ksmbd, given a share URL ending in
# '/' (the threads tests run it against impacket).
korvi_example_test(NAME example.smb_threads_ksmbd SOURCES examples/smb_threads.c
                   CHECK tests/examples/smb_threads_ksmbd.sh)

# The directory database from an install: an LDIF file loaded and searched
# with no module path in the environment (no peer needed).
korvi_example_test(NAME example.vrx_ldif SOURCES examples/vrx_ldif.c
                   CHECK tests/examples/vrx_ldif.sh LABELS unit TIMEOUT 120)

# A program using the Kerberos types the headers hand out links with
# pkg-config's flags alone (no peer needed).
korvi_example_test(NAME example.krb5_keytab SOURCES tests/examples/krb5_keytab.c
                   CHECK tests/examples/krb5_keytab.sh LABELS unit TIMEOUT 120)
