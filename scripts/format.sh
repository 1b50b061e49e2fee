#!/usr/bin/env bash
# The C and C++ sources in the layout of .clang-format.
#   scripts/format.sh          rewrite every source in place
#   scripts/format.sh --check  change nothing; name each file that differs and fail
set -euo pipefail
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c')
else
  mapfile -t files < <(find src probe visa sim wire tests bench tools \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) | sort)
fi
if [[ ${1:-} == --check ]]; then
  clang-format --dry-run --Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
