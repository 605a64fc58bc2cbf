#!/usr/bin/env bash
# tests/examples/krb5_keytab.c, built with only pkg-config's flags, run:
# that it linked at all shows korvi.pc names the Kerberos libraries a
# program needs for the types the headers give it.
set -uo pipefail
out=$(timeout 60 "$KORVI_EXAMPLE_BIN/krb5_keytab" 2>"$KORVI_EXAMPLE_WORK/err")
status=$?
printf '%s\n' "$out"
[ "$status" = 0 ] || { echo "krb5 example: exit status $status: $(cat "$KORVI_EXAMPLE_WORK/err")"; exit 1; }
grep -Eq '^entries: [1-9][0-9]*$' <<<"$out" || { echo "krb5 example: no keytab entries"; exit 1; }
grep -qxF "no salt principal: EINVAL" <<<"$out" || { echo "krb5 example: a missing salt principal was not EINVAL"; exit 1; }
echo "ok"
