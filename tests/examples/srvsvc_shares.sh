#!/usr/bin/env bash
# examples/srvsvc_shares against impacket's server (which serves srvsvc on
# IPC$), at SMB 2.0.2 and at NT1: the share list holds the test share with
# its type and comment, and IPC$ (impacket gives it the disk type).
set -uo pipefail
. "$KORVI_SOURCE_DIR/tests/examples/peers.sh"
mkdir -p "$KORVI_EXAMPLE_WORK/share"
for mode in smb2 nt1; do
  if [ $mode = smb2 ]; then start_impacket "$KORVI_EXAMPLE_WORK/share" smb2; max=SMB2_02
  else start_impacket "$KORVI_EXAMPLE_WORK/share"; max=NT1; fi
  out=$(SMB_USER=tester SMB_PASSWORD=secret123 "$KORVI_EXAMPLE_BIN/srvsvc_shares" -p "$PEER_PORT" -m $max 127.0.0.1 2>&1) ||
    die "$mode: srvsvc_shares failed: $out"
  printf '%s:\n%s\n' "$mode" "$out"
  grep -Eq '^SHARE +disk +korvi test share$' <<<"$out" || die "$mode: no line for SHARE"
  grep -Eq '^IPC\$ ' <<<"$out" || die "$mode: no line for IPC\$"
done
# -v: each record printed through the typed print call
out=$(SMB_USER=tester SMB_PASSWORD=secret123 "$KORVI_EXAMPLE_BIN/srvsvc_shares" -v -p "$PEER_PORT" -m NT1 127.0.0.1 2>&1) ||
  die "-v: srvsvc_shares failed: $out"
printf '%s:\n%s\n' "-v" "$out"
grep -Eq '^ +share: struct srvsvc_NetShareInfo1$' <<<"$out" || die "-v: no record header"
grep -Eq "^ +name +: 'SHARE'$" <<<"$out" || die "-v: no name line"
grep -Eq "^ +comment +: 'korvi test share'$" <<<"$out" || die "-v: no comment line"
echo "ok"
