#!/usr/bin/env bash
# Line coverage of our VISA library over the whole test suite, per source file.
#
#   scripts/coverage.sh [SOURCE_DIR [BUILD_DIR]]
#
# Builds SOURCE_DIR (default: this checkout) with gcc's --coverage into
# BUILD_DIR (default: build-coverage), runs every test, then prints one line
# per file of visa/src: lines run, lines in all, and the percentage. A source
# file compiled into several objects counts a line as run when any of them
# ran it. SOURCE_DIR may be another checkout (a git worktree of an older
# commit, say) so that two states of the code can be set side by side.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
src=$(cd "${1:-$here}" && pwd)
build=${2:-$here/build-coverage}
"$here/scripts/setup.sh"
. "$here/scripts/generator.sh"
choose_generator "$build"
cmake -S "$src" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug \
  -DBENCHFW_PLACEHOLDER_IMAGES=ON \
  -DCMAKE_C_FLAGS=--coverage -DCMAKE_CXX_FLAGS=--coverage \
  -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage >/dev/null
cmake --build "$build" -j "$(nproc)"
find "$build" -name '*.gcda' -delete
# A failing test still leaves its counts; the report says so after the table.
rc=0
ctest --test-dir "$build" --no-tests=error -j "${CTEST_JOBS:-8}" >"$build/coverage-ctest.log" 2>&1 || rc=$?
tail -n 3 "$build/coverage-ctest.log"

report=$build/coverage-gcov
rm -rf "$report" && mkdir -p "$report"
(cd "$report" && find "$build" -name '*.gcda' -path '*visa*' -print0 |
  xargs -0 -r gcov --json-format --preserve-paths >/dev/null 2>&1) || true
python3 - "$report" "$src/visa/src/" <<'EOF'
import gzip, json, os, sys
report, prefix = sys.argv[1], sys.argv[2]
lines = {}  # file -> {line number: ran}
for name in os.listdir(report):
    if not name.endswith('.gcov.json.gz'):
        continue
    with gzip.open(os.path.join(report, name)) as f:
        data = json.load(f)
    for entry in data['files']:
        path = os.path.normpath(os.path.join(data.get('current_working_directory', ''), entry['file']))
        if not path.startswith(prefix):
            continue
        seen = lines.setdefault(path[len(prefix):], {})
        for line in entry['lines']:
            n = line['line_number']
            seen[n] = seen.get(n, False) or line['count'] > 0
total_run = total = 0
for name in sorted(lines):
    ran = sum(lines[name].values()); count = len(lines[name])
    total_run += ran; total += count
    print(f'{name:40} {ran:5} / {count:5}  {100.0 * ran / max(count, 1):5.1f}%')
print(f'{"all of visa/src":40} {total_run:5} / {total:5}  {100.0 * total_run / max(total, 1):5.1f}%')
EOF
if [ "$rc" -ne 0 ]; then
  echo "some tests failed (see $build/coverage-ctest.log); the counts above include them" >&2
fi
exit "$rc"
