#!/usr/bin/env bash
# Builds examples/kvf_store.c the way a user does, against the library
# installed into a temporary prefix and found with pkg-config, runs it and
# checks what it prints. Usage: kvf_example_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=${1:?source dir}
build=${2:?build dir}
work=$(mktemp -d "${TMPDIR:-/tmp}/korvi-kvf-example.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
fail() {
  echo "kvf example: $*"
  exit 1
}
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  fail "cmake --install: $(tail -3 "$work/install.log")"
export PKG_CONFIG_PATH=$work/prefix/lib/pkgconfig
flags=$(pkg-config --cflags --libs korvi) || fail "pkg-config does not find korvi"
# shellcheck disable=SC2086 # the flags are words
cc -std=c99 -Wall -Wextra -Werror -o "$work/kvf_store" "$src/examples/kvf_store.c" $flags 2>"$work/cc.log" ||
  fail "the example did not compile: $(head -20 "$work/cc.log")"
export LD_LIBRARY_PATH=$work/prefix/lib
timeout 60 "$work/kvf_store" "$work/demo.kvf" >"$work/out" 2>"$work/err"
status=$?
cat "$work/out"
[ "$status" = 0 ] || fail "exit status $status: $(cat "$work/err")"
for line in \
  "stored 1000 records" \
  "insert of an existing key: Record exists" \
  "key0042 = value of record 42" \
  "traverse: 1000 records, 18890 bytes of values" \
  "after deleting every tenth: 900 records; key0010: Record does not exist" \
  "writer: 200 batches committed" \
  "reader: every batch whole, the last one 200" \
  "kvf_store: ok"; do
  grep -qxF "$line" "$work/out" || fail "missing line: $line"
done
echo "kvf example: ok"
