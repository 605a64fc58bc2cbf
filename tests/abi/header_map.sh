#!/usr/bin/env bash
# The README's header map against an install of the build tree: the tree
# installed into a temporary prefix, then tests/abi/check_header_map.py over
# the headers that landed there.
#
#   header_map.sh BUILD_DIR SOURCE_DIR PYTHON
set -uo pipefail
build_dir=${1:?build folder}
src=${2:?source folder}
python=${3:?python}
work=$(mktemp -d "${TMPDIR:-/tmp}/korvi-header-map.XXXXXX") || { echo "header map: no temporary folder"; exit 1; }
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { echo "header map: cmake --install failed: $(tail -3 "$work/install.log")"; exit 1; }
"$python" -B "$src/tests/abi/check_header_map.py" "$src/README.md" "$work/prefix/include/korvi" \
  "$src/cmake/areas.txt" "$src/cmake/headers.txt"
