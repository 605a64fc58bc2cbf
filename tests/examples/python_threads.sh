#!/usr/bin/env bash
# examples/python_threads.py against impacket's server at SMB 2.0.2: eight
# Python threads under one lock list the share's folder, read every file in
# it and store and fetch kvf records; the listing it prints, names, sizes
# and SHA-256 sums, must be the folder's as the server holds it.
set -uo pipefail
. "$KORVI_SOURCE_DIR/tests/examples/peers.sh"
share=$KORVI_EXAMPLE_WORK/share
mkdir -p "$share/dir" "$KORVI_EXAMPLE_WORK/home/.smb"
# Sizes around the client's 64 KiB reads, and an empty file.
: >"$share/dir/empty.txt"
head -c 65536 /dev/urandom >"$share/dir/one-read.bin"
head -c 200001 /dev/urandom >"$share/dir/several reads.bin"
printf 'korvi\n' >"$share/dir/short.txt"
start_impacket "$share" smb2
export HOME=$KORVI_EXAMPLE_WORK/home
printf '[global]\n\tclient min protocol = SMB2_02\n\tclient max protocol = SMB2_02\n' >"$HOME/.smb/smb.conf"
out=$(SMB_USER=tester SMB_PASSWORD=secret123 /usr/bin/python3 -B "$KORVI_EXAMPLE_BIN/python_threads" \
  -n 8 -r 2 --lib "$KORVI_PREFIX/lib/libkorvi.so" "smb://127.0.0.1:$PEER_PORT/SHARE/dir/" \
  "$KORVI_EXAMPLE_WORK/records.kvf" 2>"$KORVI_EXAMPLE_WORK/err")
status=$?
printf '%s\n' "$out"
[ $status -eq 0 ] || die "python_threads ended with status $status: $(tail -5 "$KORVI_EXAMPLE_WORK/err")"
expected=$(cd "$share/dir" && for f in *; do
  printf '%s %s %s\n' "$f" "$(stat -c %s "$f")" "$(sha256sum <"$f" | cut -d' ' -f1)"
done | LC_ALL=C sort)
listed=$(grep -v '^python_threads: ' <<<"$out")
[ "$listed" = "$expected" ] || die "the listing is not the folder's: expected
$expected"
grep -q '^python_threads: 8 threads, 4 files each read 2 times, 16 records stored and fetched: all equal$' <<<"$out" ||
  die "the last line is not the one of a run where all came back equal"
echo "ok"
