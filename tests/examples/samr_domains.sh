#!/usr/bin/env bash
# examples/samr_domains against ksmbd at SMB 3.1.1 (impacket's server has no
# samr): Connect5, EnumDomains and Close through ndr_table_samr list the
# server's domains, Builtin among them.
set -uo pipefail
. "$KORVI_SOURCE_DIR/tests/examples/peers.sh"
start_ksmbd
out=$(SMB_USER=tester SMB_PASSWORD=secret123 "$KORVI_EXAMPLE_BIN/samr_domains" -p "$PEER_PORT" -m SMB3_11 127.0.0.1 2>&1) ||
  die "samr_domains failed: $out"
printf '%s\n' "$out"
grep -qx 'Builtin' <<<"$out" || die "no Builtin domain in the list"
[ "$(wc -l <<<"$out")" -ge 2 ] || die "only one domain listed"
echo "ok"
