#!/usr/bin/env bash
# The dialect notes of the _send forms in <korvi/cli_file.h> and
# <korvi/cli_list.h>, for a sample of them, against impacket's server at
# NT1 and at SMB 2.0.2: an SMB1-only form ends with
# NT_STATUS_REVISION_MISMATCH on SMB2, an SMB2-only one with
# NT_STATUS_INVALID_PARAMETER on SMB1, and the forms for both succeed on
# both.
set -uo pipefail
. "$KORVI_SOURCE_DIR/tests/examples/peers.sh"
mkdir -p "$KORVI_EXAMPLE_WORK/share"
echo hello >"$KORVI_EXAMPLE_WORK/share/f.txt"
failed=0
check() {
  local mode=$1 max=$2
  shift 2
  local out
  out=$("$KORVI_EXAMPLE_BIN/send_dialects" "$PEER_PORT" "$max" 2>&1) || die "$mode: $out"
  while [ $# -gt 0 ]; do
    local got
    got=$(awk -v n="$1" '$1 == n { print $2 }' <<<"$out")
    if [ "$got" = "$2" ]; then echo "ok    $mode $1 $2"; else echo "FAIL  $mode $1: want $2, got ${got:-nothing}"; failed=1; fi
    shift 2
  done
}
start_impacket "$KORVI_EXAMPLE_WORK/share" smb2
check "SMB 2.0.2" SMB2_02 \
  cli_getatr_send NT_STATUS_REVISION_MISMATCH \
  cli_list_send NT_STATUS_REVISION_MISMATCH \
  cli_qpathinfo_basic_send NT_STATUS_REVISION_MISMATCH \
  cli_read_andx_send NT_STATUS_REVISION_MISMATCH \
  cli_rename_send NT_STATUS_REVISION_MISMATCH \
  cli_symlink_send NT_STATUS_NOT_SUPPORTED \
  cli_smb2_read_send NT_STATUS_OK \
  cli_smb2_create_fnum_send NT_STATUS_OK \
  cli_pull_send NT_STATUS_OK \
  cli_ntcreate_send NT_STATUS_OK
start_impacket "$KORVI_EXAMPLE_WORK/share"
check NT1 NT1 \
  cli_getatr_send NT_STATUS_OK \
  cli_list_send NT_STATUS_OK \
  cli_qpathinfo_basic_send NT_STATUS_OK \
  cli_read_andx_send NT_STATUS_OK \
  cli_smb2_read_send NT_STATUS_INVALID_PARAMETER \
  cli_smb2_create_fnum_send NT_STATUS_INVALID_PARAMETER \
  cli_pull_send NT_STATUS_OK \
  cli_ntcreate_send NT_STATUS_OK
[ $failed = 0 ] || exit 1
echo ok
