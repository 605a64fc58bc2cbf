#!/usr/bin/env bash
# A threaded example as a host builds it: the tree installed into a private
# prefix, the example compiled against that install with pkg-config (and, in
# a sanitizer tree, with the tree's sanitizer), then run against impacket's
# SMB 2.0.2 server on loopback, copying files with every byte compared.
# examples/smb_threads.c (the default): several threads, each with a context
# of its own, every library call under the example's lock; it is given the
# directory's URL with a trailing '/', as a user may type it.
# examples/smb_owner_thread.c: one thread owns the library and its event
# loop, the workers hand it their jobs through the thread proxy.
#
#   threads_example.sh [--example NAME] BUILD_DIR C_COMPILER [SANITIZER_FLAGS [LIBS]]
#
# Ends with "threads example: ok", or a reason and status 1.
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
example=smb_threads
if [ "${1:-}" = --example ]; then
  example=${2:?--example needs a name}
  shift 2
fi
build_dir=${1:?build folder}
cc=${2:?C compiler}
san_flags=${3:-}
san_libs=${4:-}

fail() {
  echo "threads example ($example): $*"
  exit 1
}
/usr/bin/python3 -c 'import impacket.smbserver' 2>/dev/null ||
  fail "needs python3-impacket (scripts/build installs it)"
[ -e "$build_dir/libkorvi.so" ] || fail "no $build_dir/libkorvi.so"

work=$(mktemp -d "${TMPDIR:-/tmp}/korvi-threads.XXXXXX") || fail "cannot make a temporary folder"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  fail "cmake --install: $(tail -3 "$work/install.log")"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
flags=$(pkg-config --cflags --libs korvi) || fail "pkg-config does not find korvi"
# shellcheck disable=SC2086 # the flags are words
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror -pthread $san_flags -o "$work/$example" \
  "$here/examples/$example.c" $flags $san_libs -Wl,-rpath,"$prefix/lib" 2>"$work/cc.log" ||
  fail "the example did not compile: $(head -5 "$work/cc.log")"

# A thread that exits keeps its stack of temporary frames (README.md,
# "Threads"): LeakSanitizer is told so, and nothing else.
printf 'leak:korvi::hpool::*get_stack\nleak:korvi::hpool::*open_frame\n' >"$work/lsan.supp"
export LSAN_OPTIONS="suppressions=$work/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1${TSAN_OPTIONS:+ $TSAN_OPTIONS}"

password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
mkdir -p "$work/share/work" "$work/home/.smb"
IMPACKET_USER=threads IMPACKET_PASSWORD=$password /usr/bin/python3 "$here/tests/smb/impacket_server.py" \
  "$work/share" smb2 >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^PORT=//p' "$work/server.out")
  [ -n "$port" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || fail "the server ended: $(tail -3 "$work/server.err")"
  port=""
  sleep 0.1
done
[ -n "$port" ] || fail "the server did not listen within 10 s"

export HOME=$work/home
printf '[global]\n\tclient min protocol = SMB2_02\n\tclient max protocol = SMB2_02\n' >"$HOME/.smb/smb.conf"
export SMB_USER=threads SMB_PASSWORD=$password

# Under a sanitizer the run is several times slower: fewer bytes, as many
# threads.
size=200000 rounds=3
[ -n "$san_flags" ] && size=60000 rounds=2
url=smb://127.0.0.1:$port/SHARE/work
[ "$example" = smb_threads ] && url=$url/
out=$(timeout 240 "$work/$example" -n 6 -r $rounds -s $size "$url" 2>&1)
status=$?
printf '%s\n' "$out"
[ $status -eq 0 ] || fail "the example ended with status $status"
grep -q "6 threads, $((6 * rounds)) files, .*: all equal" <<<"$out" || fail "the example did not copy every file"
# Each worker removed its files: the share's folder is empty again.
left=$(ls -A "$work/share/work")
[ -z "$left" ] || fail "files left on the share: $left"
echo "threads example ($example): ok"
