#!/usr/bin/env bash
# examples/vrx_ldif run as a user runs it, against the temporary install with
# no module path in the environment: the install must bring the kvf
# back-end where vrx_init looks by default. It loads an LDIF file, searches
# it by filter, and refuses a file with a line that is no attribute.
set -uo pipefail
unset VRX_MODULES_PATH
work=$KORVI_EXAMPLE_WORK
cat >"$work/people.ldif" <<'LDIF'
dn: dc=example
objectClass: top
dc: example

dn: uid=ann,dc=example
objectClass: person
uid: ann
cn: Ann

dn: uid=bob,dc=example
objectClass: person
uid: bob
cn: Bob

dn: ou=groups,dc=example
objectClass: organizationalUnit
ou: groups
LDIF
out=$(timeout 60 "$KORVI_EXAMPLE_BIN/vrx_ldif" "$work/dir.kvf" "$work/people.ldif" '(objectClass=person)' 2>"$work/err")
status=$?
printf '%s\n' "$out"
[ "$status" = 0 ] || { echo "vrx example: exit status $status: $(cat "$work/err")"; exit 1; }
for line in "added 4 entries" "found uid=ann,dc=example" "found uid=bob,dc=example" \
  "2 entries match (objectClass=person)"; do
  grep -qxF "$line" <<<"$out" || { echo "vrx example: missing line: $line"; exit 1; }
done
# A second search of the same file by another filter.
out=$(timeout 60 "$KORVI_EXAMPLE_BIN/vrx_ldif" "$work/dir.kvf" /dev/null '(uid=bob)' 2>"$work/err")
grep -qxF "found uid=bob,dc=example" <<<"$out" && grep -qxF "1 entries match (uid=bob)" <<<"$out" ||
  { echo "vrx example: the reopened database does not find uid=bob: $out $(cat "$work/err")"; exit 1; }
# A line without a colon ends the load with the reason, not a stored entry
# that cannot be read back; the last record counts too.
printf 'dn: uid=cy,dc=example\nobjectClass top\nuid: cy' >"$work/bad.ldif"
if timeout 60 "$KORVI_EXAMPLE_BIN/vrx_ldif" "$work/bad.kvf" "$work/bad.ldif" '(uid=cy)' >"$work/out" 2>"$work/err"; then
  echo "vrx example: a line without a colon was loaded: $(cat "$work/out")"; exit 1
fi
grep -q "record 1 cannot be read: Error: a line without ':'" "$work/err" ||
  { echo "vrx example: unexpected error: $(cat "$work/err")"; exit 1; }
echo "ok"
