#!/usr/bin/env bash
# examples/smb_copy -r against impacket's server: a tree whose names need
# %-encoding in a URL (a blank, '%41', '?') and whose directories hold more
# than one entry, so that a walker reading an entry's name after descending,
# or putting a name into a URL as it is, lists other paths than the tree's.
set -uo pipefail
. "$KORVI_SOURCE_DIR/tests/examples/peers.sh"
share=$KORVI_EXAMPLE_WORK/share
mkdir -p "$share/d1/sub dir" "$share/p%41q" "$share/x?y" "$KORVI_EXAMPLE_WORK/home"
for f in "d1/a.txt" "d1/d.txt" "d1/sub dir/q?x.txt" "d1/sub dir/noread.txt" "p%41q/a b%41c.txt" \
         "x?y/one" "x?y/two" "top.txt"; do
  echo "$f" > "$share/$f"
done
start_impacket "$share"
out=$(HOME=$KORVI_EXAMPLE_WORK/home SMB_USER=tester SMB_PASSWORD=secret123 \
      "$KORVI_EXAMPLE_BIN/smb_copy" -r "smb://127.0.0.1:$PEER_PORT/SHARE/" 2>&1) ||
  die "smb_copy -r failed: $out"
printf '%s\n' "$out"
want=$(cd "$share" && find . -mindepth 1 \( -type d -printf '%P/\n' \) -o \( -type f -printf '%P\n' \) | LC_ALL=C sort)
got=$(LC_ALL=C sort <<<"$out")
[ "$got" = "$want" ] || die "the listing is not the tree: $(diff <(echo "$want") <(echo "$got"))"
# Each directory after what it holds.
awk '{ seen[$0] = NR } END { for (p in seen) { n = split(p, part, "/"); d = ""
       for (i = 1; i < n; i++) { d = d part[i] "/"; if (seen[d] < seen[p]) { print "early: " d; bad = 1 } } }
       exit bad }' <<<"$out" || die "a directory came before what it holds"
echo "ok"
