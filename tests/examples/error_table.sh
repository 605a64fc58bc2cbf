#!/usr/bin/env bash
# The README's table of first errors, each row produced against a real
# server: for every row of the table a case below makes that failure happen
# (through examples/smb_copy, or tests/examples/errors_probe where the
# example cannot), and the message the user sees must be the row's. A row
# without a case, or a case whose message the table lacks, fails too, so
# the table and the library cannot drift apart. Also checks the statuses
# <korvi/libsmb.h> gives for a negotiate with no dialect in common.
set -uo pipefail
. "$KORVI_SOURCE_DIR/tests/examples/peers.sh"
B=$KORVI_EXAMPLE_BIN
W=$KORVI_EXAMPLE_WORK
mkdir -p "$W/share" "$W/home/.smb"
echo hello >"$W/share/f.txt"
head -c 200000 /dev/urandom >"$W/share/big.bin"
export HOME=$W/home SMB_USER=tester SMB_PASSWORD=secret123

# The table's rows: the first `quoted` text of each line of the table that
# follows "The errors a user meets first".
mapfile -t rows < <(awk '/^The errors a user meets first/ { on = 1; next }
  on && /^\| `/ { split($0, a, "`"); print a[2]; seen = 1; next }
  on && /^\|/ { seen = 1; next }
  on && seen { exit }' "$KORVI_SOURCE_DIR/README.md")
[ ${#rows[@]} -gt 0 ] || die "no error table found in README.md"

range() {
  printf '[global]\n\tclient min protocol = %s\n\tclient max protocol = %s\n%s' "$1" "$2" "${3:+	client signing = $3
}" >"$HOME/.smb/smb.conf"
}
# The text after the last ": " of the example's one error line.
said() {
  "$@" 2>&1 >/dev/null | tail -1 | sed 's/.*: //'
}

start_impacket "$W/share" smb2
imp=$PEER_PORT
start_impacket "$W/share"
imp_nt1=$PEER_PORT
start_ksmbd --seed "$W/share"
ksmbd=$PEER_PORT
# A server that takes the connection and closes it without a word.
/usr/bin/python3 -c '
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept(); c.recv(4096); c.close()' >"$W/closer.port" &
_peer_pids+=($!)
for _ in $(seq 50); do closer=$(cat "$W/closer.port"); [ -n "$closer" ] && break; sleep 0.1; done
[ -n "$closer" ] || die "the closing server did not start"
# A proxy in front of impacket that stops passing the server's bytes on once
# a read's reply is under way (the file's bytes are the first 100 KB).
/usr/bin/python3 -c '
import socket, sys, threading
up = int(sys.argv[1])
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
print(s.getsockname()[1], flush=True)
def pump(a, b, limit):
    sent = 0
    while True:
        d = a.recv(65536)
        if not d:
            return
        if limit and sent + len(d) > limit:
            threading.Event().wait()
        sent += len(d)
        b.sendall(d)
while True:
    c, _ = s.accept()
    u = socket.create_connection(("127.0.0.1", up))
    threading.Thread(target=pump, args=(c, u, 0), daemon=True).start()
    threading.Thread(target=pump, args=(u, c, 100000), daemon=True).start()' "$imp" >"$W/stall.port" &
_peer_pids+=($!)
for _ in $(seq 50); do stall=$(cat "$W/stall.port"); [ -n "$stall" ] && break; sleep 0.1; done
[ -n "$stall" ] || die "the stalling proxy did not start"
# A proxy in front of impacket that answers an SMB2 WRITE of more than
# 32 KiB with a success reply of its own as soon as the request's first
# bytes are in, and then reads no more of the client: with the client's send
# buffer made small (socket options), the request is far from sent whole
# when the reply comes.
/usr/bin/python3 -c '
import socket, struct, sys, threading
up = int(sys.argv[1])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.bind(("127.0.0.1", 0)); s.listen(8)
print(s.getsockname()[1], flush=True)
def exact(c, n):
    b = b""
    while len(b) < n:
        d = c.recv(n - len(b))
        if not d:
            raise EOFError
        b += d
    return b
def pump(a, b, lock):
    while True:
        d = a.recv(65536)
        if not d:
            return
        with lock:
            b.sendall(d)
def serve(c):
    u = socket.create_connection(("127.0.0.1", up))
    lock = threading.Lock()
    threading.Thread(target=pump, args=(u, c, lock), daemon=True).start()
    try:
        while True:
            head = exact(c, 4 + 64 + 16)
            size = struct.unpack(">I", head[:4])[0] & 0xFFFFFF
            cmd, flags = struct.unpack_from("<HxxI", head, 4 + 12)
            if cmd == 9 and size > 32768 and not flags & 1:
                h = bytearray(head[4:68])
                struct.pack_into("<I", h, 8, 0)   # status: success
                struct.pack_into("<H", h, 14, 1)  # one credit
                struct.pack_into("<I", h, 16, 1)  # a reply, unsigned
                h[48:64] = bytes(16)
                count = struct.unpack_from("<I", head, 4 + 64 + 4)[0]
                msg = bytes(h) + struct.pack("<HHIIHH", 17, 0, count, 0, 0, 0)
                with lock:
                    c.sendall(struct.pack(">I", len(msg)) + msg)
                threading.Event().wait()
            u.sendall(head)
            u.sendall(exact(c, size - 64 - 16))
    except EOFError:
        pass
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()' "$imp" >"$W/early.port" &
_peer_pids+=($!)
for _ in $(seq 50); do early=$(cat "$W/early.port"); [ -n "$early" ] && break; sleep 0.1; done
[ -n "$early" ] || die "the early-answering proxy did not start"
free_port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# Each case: the row's message, a label, and the command whose last error
# line ends in it. The protocol range is set first where it matters.
cases=()
case_() { cases+=("$1|$2|$3"); }
case_ "Connection timed out" "ksmbd, the default NT1-only range" \
  "rm -f \$HOME/.smb/smb.conf; said \$B/smb_copy smb://127.0.0.1:$ksmbd/share/f.txt"
case_ "Connection timed out" "impacket at NT1 only, a range from SMB2_02" \
  "range SMB2_02 SMB3; said \$B/smb_copy smb://127.0.0.1:$imp_nt1/SHARE/f.txt"
case_ "Connection timed out" "impacket at 2.0.2, a range of SMB3_11 only" \
  "range SMB3_11 SMB3_11; said \$B/smb_copy smb://127.0.0.1:$imp/SHARE/f.txt"
case_ "Connection timed out" "a server that closes the connection during the negotiate" \
  "range SMB2_02 SMB3; said \$B/smb_copy smb://127.0.0.1:$closer/share/f.txt"
case_ "Connection timed out" "impacket behind a proxy that stops inside a read's reply, a 2 s time-out" \
  "range SMB2_02 SMB3; PROBE_TIMEOUT_MS=2000 \$B/errors_probe read smb://127.0.0.1:$stall/SHARE/big.bin 2>/dev/null"
case_ "Software caused connection abort" "ksmbd, signing required, reading until a read returns 0" \
  "range SMB2_02 SMB3 required; \$B/errors_probe read smb://127.0.0.1:$ksmbd/share/big.bin 2>/dev/null"
case_ "Permission denied" "ksmbd, wrong password" \
  "range SMB2_02 SMB3; SMB_PASSWORD=wrong said \$B/smb_copy smb://127.0.0.1:$ksmbd/share/f.txt"
case_ "Permission denied" "impacket, wrong password, opening a file" \
  "range SMB2_02 SMB3; SMB_PASSWORD=wrong said \$B/smb_copy smb://127.0.0.1:$imp/SHARE/f.txt"
case_ "Permission denied" "ksmbd, wrong password, listing the share" \
  "range SMB2_02 SMB3; SMB_PASSWORD=wrong said \$B/smb_copy -l smb://127.0.0.1:$ksmbd/share/"
case_ "Permission denied" "ksmbd, no such share" \
  "range SMB2_02 SMB3; said \$B/smb_copy smb://127.0.0.1:$ksmbd/noshare/f.txt"
case_ "Operation not permitted" "impacket, wrong password, listing" \
  "range SMB2_02 SMB3; SMB_PASSWORD=wrong said \$B/smb_copy -l smb://127.0.0.1:$imp/SHARE/"
case_ "No such file or directory" "impacket, no such file" \
  "range SMB2_02 SMB3; said \$B/smb_copy smb://127.0.0.1:$imp/SHARE/nosuch.txt"
case_ "No such file or directory" "impacket, no such share" \
  "range SMB2_02 SMB3; said \$B/smb_copy smb://127.0.0.1:$imp/noshare/f.txt"
case_ "Invalid argument" "ksmbd, a path with an empty component" \
  "range SMB2_02 SMB3; said \$B/smb_copy smb://127.0.0.1:$ksmbd/share//f.txt"
case_ "Invalid argument" "a success reply to a write before it was sent whole (impacket behind a proxy)" \
  "range SMB2_02 SMB3; printf '\tsocket options = SO_SNDBUF=4096\n' >>\$HOME/.smb/smb.conf;
   \$B/smb_copy -p \$W/share/big.bin smb://127.0.0.1:$early/SHARE/up.bin 2>&1 >/dev/null |
   sed -n 's/^smb_copy: cannot write .*: //p'"
case_ "Connection refused" "nothing listening" \
  "range SMB2_02 SMB3; said \$B/smb_copy smb://127.0.0.1:$free_port/share/f.txt"

# Whether the table has a row of exactly this text. (Not a pipe into
# grep -q: under pipefail, grep leaving at its first match could fail the
# writer with SIGPIPE, and the check with it, now and then.)
is_row() {
  local r
  for r in "${rows[@]}"; do
    [ "$r" = "$1" ] && return 0
  done
  return 1
}

failed=0
declare -A covered=()
for c in "${cases[@]}"; do
  want=${c%%|*}
  rest=${c#*|}
  label=${rest%%|*}
  cmd=${rest#*|}
  got=$(eval "$cmd")
  covered[$want]=1
  if [ "$got" = "$want" ]; then
    echo "ok    $want ($label)"
  else
    echo "FAIL  $label: want \"$want\", got \"$got\""
    failed=1
  fi
  if ! is_row "$want"; then
    echo "FAIL  \"$want\" ($label) is not a row of README.md's error table"
    failed=1
  fi
done
for r in "${rows[@]}"; do
  [ -n "${covered[$r]:-}" ] || { echo "FAIL  README.md's row \"$r\" has no case here"; failed=1; }
done

# The connection layer's status for a negotiate with no dialect in common,
# as <korvi/libsmb.h> gives it for each kind of server.
negotiate() {
  local want=$1 port=$2 min=$3 max=$4 label=$5 got
  got=$("$B/errors_probe" connect 127.0.0.1 "$port" "$min" "$max" 2>/dev/null)
  if [ "$got" = "$want" ]; then echo "ok    $want ($label)"; else echo "FAIL  $label: want $want, got $got"; failed=1; fi
}
negotiate NT_STATUS_INVALID_NETWORK_RESPONSE "$ksmbd" NT1 NT1 "cli: ksmbd, NT1 only"
negotiate NT_STATUS_NOT_SUPPORTED "$imp_nt1" SMB2_02 SMB3 "cli: impacket at NT1 only, from SMB2_02"
negotiate NT_STATUS_INVALID_NETWORK_RESPONSE "$imp" SMB3_11 SMB3_11 "cli: impacket at 2.0.2, SMB3_11 only"
negotiate NT_STATUS_CONNECTION_DISCONNECTED "$closer" NT1 SMB3 "cli: a server that closes the connection"
negotiate NT_STATUS_OK "$ksmbd" NT1 SMB3 "cli: ksmbd, NT1 to SMB3"

# The protocol range set in code, as smbc.h and the README say: it reaches
# ksmbd without any smb.conf, and holds over a file that says NT1 only.
in_code() {
  local label=$1 got
  got=$("$B/errors_probe" range SMB2_02 SMB3 "smb://127.0.0.1:$ksmbd/share/f.txt" 2>/dev/null)
  if [ "$got" = ok ]; then echo "ok    range in code ($label)"; else echo "FAIL  range in code ($label): $got"; failed=1; fi
}
rm -f "$HOME/.smb/smb.conf"
in_code "no smb.conf"
range NT1 NT1
in_code "over an smb.conf of NT1 only"

[ $failed = 0 ] || exit 1
echo "ok"
