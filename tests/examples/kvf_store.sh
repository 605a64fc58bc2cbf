#!/usr/bin/env bash
# examples/kvf_store run as a user runs it: it creates, stores, fetches,
# traverses and deletes, then reads from a second process while the first
# commits; every line it must print is checked.
set -uo pipefail
out=$(timeout 60 "$KORVI_EXAMPLE_BIN/kvf_store" "$KORVI_EXAMPLE_WORK/demo.kvf" 2>"$KORVI_EXAMPLE_WORK/err")
status=$?
printf '%s\n' "$out"
[ "$status" = 0 ] || { echo "kvf example: exit status $status: $(cat "$KORVI_EXAMPLE_WORK/err")"; exit 1; }
for line in \
  "stored 1000 records" \
  "insert of an existing key: Record exists" \
  "key0042 = value of record 42" \
  "traverse: 1000 records, 18890 bytes of values" \
  "after deleting every tenth: 900 records; key0010: Record does not exist" \
  "writer: 200 batches committed" \
  "reader: every batch whole, the last one 200" \
  "kvf_store: ok"; do
  grep -qxF "$line" <<<"$out" || { echo "kvf example: missing line: $line"; exit 1; }
done
echo "ok"
