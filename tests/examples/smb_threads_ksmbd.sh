#!/usr/bin/env bash
# examples/smb_threads against ksmbd at SMB 3.1.1, given the share's URL
# with a trailing '/' as a user types it: the example joins its file names
# to it without an empty path component, which ksmbd refuses as a malformed
# name ("Invalid argument"). Every byte written comes back equal.
set -uo pipefail
. "$KORVI_SOURCE_DIR/tests/examples/peers.sh"
start_ksmbd
mkdir -p "$KORVI_EXAMPLE_WORK/home/.smb"
export HOME=$KORVI_EXAMPLE_WORK/home
printf '[global]\n\tclient min protocol = SMB3_11\n\tclient max protocol = SMB3\n' >"$HOME/.smb/smb.conf"
out=$(SMB_USER=tester SMB_PASSWORD=secret123 timeout 240 "$KORVI_EXAMPLE_BIN/smb_threads" -n 3 -r 2 -s 70000 \
  "smb://127.0.0.1:$PEER_PORT/share/" 2>&1)
status=$?
printf '%s\n' "$out"
[ $status -eq 0 ] || die "smb_threads ended with status $status"
grep -q '3 threads, 6 files, .*: all equal$' <<<"$out" || die "smb_threads did not copy every file"
echo "ok"
