#!/usr/bin/env bash
# A call that drops a configuration setter's result does not compile under
# -Werror, inside the library and in a program using the headers alike.
# Usage: check_setter_results.sh CXX INCLUDE_DIR...
set -euo pipefail
cxx=$1
shift
incs=()
for d in "$@"; do incs+=("-I$d"); done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

calls=(
  'lpcfg_string_set(nullptr, &s, "x")'
  'lpcfg_string_set_upper(nullptr, &s, "x")'
  'lpcfg_do_global_parameter(lp, "workgroup", "x")'
  'lpcfg_do_global_parameter_var(lp, "workgroup", "%s", "x")'
  'lpcfg_do_service_parameter(lp, nullptr, "path", "x")'
  'lpcfg_set_cmdline(lp, "workgroup", "x")'
  'handle_realm(lp, nullptr, "x", &s)'
  'lp_do_parameter(-1, "workgroup", "x")'
  'lp_set_cmdline("workgroup", "x")'
)
bad=0
for call in "${calls[@]}"; do
  printf '#include <korvi/param.h>\n#include <korvi/param_kx3.h>\nvoid f(struct loadparm_context *lp)\n{\n\tchar *s = nullptr;\n\t%s;\n}\n' \
    "$call" > "$work/t.cpp"
  if "$cxx" -std=c++20 -Werror -DKORVI_BUILDING_LIBRARY "${incs[@]}" -S -o /dev/null "$work/t.cpp" 2> "$work/err"; then
    echo "inside the library, a dropped result compiles: $call"
    bad=1
  elif ! grep -q 'unused-result' "$work/err"; then
    echo "inside the library, $call fails for another reason:"
    cat "$work/err"
    bad=1
  fi
  if "$cxx" -std=c++20 -Werror "${incs[@]}" -S -o /dev/null "$work/t.cpp" 2> "$work/err"; then
    echo "in a program, a dropped result compiles: $call"
    bad=1
  elif ! grep -q 'unused-result' "$work/err"; then
    echo "in a program, $call fails for another reason:"
    cat "$work/err"
    bad=1
  fi
done
[ "$bad" -eq 0 ] && echo "${#calls[@]} setters checked"
exit "$bad"
