# Peers for the example checks (sourced): each started on loopback, its port
# in PEER_PORT, and stopped when the check's shell exits. A peer whose
# packages are missing ends the check with 77; one that does not start
# fails it.
_peer_pids=()
_ksmbd_pids=()
_peer_dir=$(mktemp -d "${TMPDIR:-/tmp}/korvi-peer.XXXXXX")
_ksmbd=${KORVI_PEERS_DIR:-$KORVI_SOURCE_DIR/../shared/peers}/ksmbd
_peers_stop() {
  local p
  for p in "${_peer_pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  for p in "${_ksmbd_pids[@]}"; do "$_ksmbd/stop" "$p" >/dev/null 2>&1; done
  _peer_pids=()
  _ksmbd_pids=()
  rm -rf "$_peer_dir"
}
trap _peers_stop EXIT

die() {
  echo "FAIL: $*" >&2
  exit 1
}

# start_impacket SHARE_DIR [smb2]: impacket's server (NT1, or SMB 2.0.2 with
# smb2), user IMPACKET_USER/IMPACKET_PASSWORD (default tester/secret123).
start_impacket() {
  /usr/bin/python3 -c 'import impacket.smbserver' 2>/dev/null || { echo "needs python3-impacket"; exit 77; }
  local out=$_peer_dir/impacket.$RANDOM
  /usr/bin/python3 "$KORVI_SOURCE_DIR/tests/smb/impacket_server.py" "$@" >"$out" 2>"$out.err" &
  local pid=$!
  _peer_pids+=("$pid")
  PEER_PORT=""
  for _ in $(seq 100); do
    PEER_PORT=$(sed -n 's/^PORT=//p' "$out")
    [ -n "$PEER_PORT" ] && (exec 3<>"/dev/tcp/127.0.0.1/$PEER_PORT") 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || die "impacket's server ended: $(tail -3 "$out.err")"
    PEER_PORT=""
    sleep 0.1
  done
  die "impacket's server did not listen within 10 s"
}

# start_ksmbd [START OPTIONS]: the ksmbd VM (user tester/secret123 unless
# --user says otherwise).
start_ksmbd() {
  [ -x "$_ksmbd/start" ] || { echo "needs the ksmbd peer in ../shared/peers/ksmbd"; exit 77; }
  if ! command -v qemu-system-x86_64 >/dev/null || ! ls /lib/modules/*/kernel/fs/smb/server/ksmbd.ko* >/dev/null 2>&1; then
    echo "needs qemu-system-x86 and a kernel package with ksmbd"
    exit 77
  fi
  local line
  line=$("$_ksmbd/start" --lifetime 600 "$@" 2>"$_peer_dir/ksmbd.err") ||
    die "the ksmbd VM did not start: $(tail -5 "$_peer_dir/ksmbd.err")"
  PEER_PORT=$(sed -n 's/^PORT=\([0-9]*\) PID=.*/\1/p' <<<"$line")
  local pid
  pid=$(sed -n 's/.* PID=\([0-9]*\).*/\1/p' <<<"$line")
  [ -n "$pid" ] && _ksmbd_pids+=("$pid")
  [ -n "$PEER_PORT" ] || die "the ksmbd VM said: $line"
}
