#!/usr/bin/env bash
# Sets this checkout's figures beside those of an older revision, measured
# in one run on one machine, so that a change's cost shows apart from the
# machine's mood.
#   bench/compare.sh REV [--runs N] [--markdown FILE]
# Builds REV (in a git worktree, build-bench-before-src, removed at the
# end) and this checkout in Release, runs
# the benchmarks of the library's paths and of whole updates
# (bench/bench.py --only link) for each, REV first, and prints one table:
# both medians, both ratios against their own baselines.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { echo "usage: bench/compare.sh REV [--runs N] [--markdown FILE]" >&2; exit 2; }
rev=$1; shift
runs=5 markdown=
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --markdown) markdown=$2; shift 2 ;;
    *) echo "bench/compare.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
scripts/setup.sh
. scripts/generator.sh
scratch=$(mktemp -d)
# The older tree stands at one path from run to run, so that its build
# directory's cache keeps matching it.
before_src=$PWD/build-bench-before-src
trap 'git worktree remove --force "$before_src" >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT
git worktree remove --force "$before_src" >/dev/null 2>&1 || rm -rf "$before_src"
git worktree prune
git worktree add --detach "$before_src" "$rev" >/dev/null
build_release() {  # SOURCE BUILD
  choose_generator "$2"
  cmake -S "$1" -B "$2" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DBENCHFW_BUILD_TESTS=OFF \
    -DBENCHFW_PLACEHOLDER_IMAGES=ON >/dev/null
  cmake --build "$2" --target benchfw benchfw-sim transfer_bench benchfw_visa_shared -j "$(nproc)" >/dev/null
}
build_release "$before_src" build-bench-before
build_release . build-bench
/usr/bin/python3 bench/bench.py build-bench-before --only link --runs "$runs" --markdown "$scratch/before.md" >/dev/null
/usr/bin/python3 bench/bench.py build-bench --only link --runs "$runs" --markdown "$scratch/after.md" >/dev/null
/usr/bin/python3 - "$scratch/before.md" "$scratch/after.md" "$rev" "$markdown" <<'PY'
import sys
def rows(path):
    out = []
    for line in open(path).read().splitlines()[2:]:
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        out.append(cells)
    return out
before, after, rev, markdown = rows(sys.argv[1]), rows(sys.argv[2]), sys.argv[3], sys.argv[4]
head = ("group", "what", f"median, {rev}", "median, this checkout", f"ratio, {rev}", "ratio, this checkout")
table = [head]
for b, a in zip(before, after):
    assert b[:2] == a[:2], (b, a)
    table.append((b[0], b[1], b[2], a[2], b[3], a[3]))
widths = [max(len(r[i]) for r in table) for i in range(len(head))]
lines = ["| " + " | ".join(c.ljust(w) for c, w in zip(table[0], widths)) + " |",
         "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
lines += ["| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |" for r in table[1:]]
print("\n".join(lines))
if markdown:
    open(markdown, "w").write("\n".join(lines) + "\n")
PY
