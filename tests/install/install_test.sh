#!/usr/bin/env bash
# install_test.sh BUILD_DIR SCRATCH
# Installs the build into a scratch prefix (the tests' rehearsal build) and
# checks the tree: the files and the library's soname and exports, the man
# pages, a C program built against the library with pkg-config, and a
# whole update by the installed benchfw of the installed benchfw-sim.
set -euo pipefail
[ "$#" -eq 2 ] || { echo "usage: $0 BUILD_DIR SCRATCH" >&2; exit 2; }
build=$1 scratch=$2
. "$(dirname "$0")/lib.sh"
rm -rf "$scratch"
cmake --install "$build" --prefix "$scratch/usr" >"$scratch.log" 2>&1 || { cat "$scratch.log" >&2; fail "cmake --install failed"; }
check_tree "$scratch/usr"
check_builds "$scratch/usr" "$scratch/work"
whole_update "$scratch/usr" "$scratch/update"
echo "installed tree in $scratch/usr: files, library, man pages and a whole update"
