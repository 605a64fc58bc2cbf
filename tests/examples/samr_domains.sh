#!/usr/bin/env bash
# examples/samr_domains against ksmbd at SMB 3.1.1 (impacket's server has no
# samr): Connect5, EnumDomains and Close through ndr_table_samr list the
# server's domains, Builtin among them. With -u the example asks each
# domain for its users: ksmbd refuses EnumDomainUsers at the transport
# (NT_STATUS_NOT_SUPPORTED), which ends the pipe; a call on it afterwards
# fails at once with NT_STATUS_CONNECTION_DISCONNECTED, and the example goes
# on over a new pipe on the same connection, where Connect5, LookupDomain
# and OpenDomain of the next domain succeed again.
set -uo pipefail
. "$KORVI_SOURCE_DIR/tests/examples/peers.sh"
start_ksmbd
out=$(SMB_USER=tester SMB_PASSWORD=secret123 "$KORVI_EXAMPLE_BIN/samr_domains" -p "$PEER_PORT" -m SMB3_11 127.0.0.1 2>&1) ||
  die "samr_domains failed: $out"
printf '%s\n' "$out"
grep -qx 'Builtin' <<<"$out" || die "no Builtin domain in the list"
[ "$(wc -l <<<"$out")" -ge 2 ] || die "only one domain listed"

SMB_USER=tester SMB_PASSWORD=secret123 "$KORVI_EXAMPLE_BIN/samr_domains" -u -p "$PEER_PORT" -m SMB3_11 127.0.0.1 \
  >"$KORVI_EXAMPLE_WORK/users.out" 2>"$KORVI_EXAMPLE_WORK/users.err"
status=$?
cat "$KORVI_EXAMPLE_WORK/users.out" "$KORVI_EXAMPLE_WORK/users.err"
[ $status -eq 1 ] || die "samr_domains -u ended with $status; ksmbd refuses EnumDomainUsers, 1 was expected"
grep -qx 'Builtin' "$KORVI_EXAMPLE_WORK/users.out" || die "-u: no Builtin domain in the list"
grep -q 'EnumDomainUsers: NT_STATUS_NOT_SUPPORTED ended the pipe (a call on it now: NT_STATUS_CONNECTION_DISCONNECTED); opening a new one$' \
  "$KORVI_EXAMPLE_WORK/users.err" || die "-u: the refused EnumDomainUsers did not end the pipe as the README says"
# Each domain got as far as EnumDomainUsers: the second one's Connect5,
# LookupDomain and OpenDomain went through on a pipe opened after the first
# one ended.
reached=$(grep -c '^samr_domains: the users of .*: EnumDomainUsers: NT_STATUS_NOT_SUPPORTED$' "$KORVI_EXAMPLE_WORK/users.err")
[ "$reached" -ge 2 ] || die "-u: no call went through on a new pipe"
echo "ok"
