#!/usr/bin/env bash
# Installs what is missing (scripts/setup.sh), builds everything with the
# placeholder images (warnings are errors) and runs every test suite.
# Extra arguments go to the CMake configure step, e.g. -DBENCHFW_SANITIZE=address,undefined.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Sources out of the layout in .clang-format fail here, before the build
# (scripts/format.sh rewrites them).
scripts/format.sh --check
build=${BUILD_DIR:-build}
. scripts/generator.sh
choose_generator "$build"
cmake -S . -B "$build" "${generator[@]}" -DBENCHFW_WERROR=ON -DBENCHFW_PLACEHOLDER_IMAGES=ON "$@"
cmake --build "$build" -j "$(nproc)"

# A sanitizer pass (-DBENCHFW_SANITIZE=...) repeats the suite only: the
# shared-library seam below builds without sanitizers and is checked by the
# plain pass already.
sanitize=
for arg in "$@"; do
  if [[ $arg == -DBENCHFW_SANITIZE=?* ]]; then sanitize=1; fi
done

# Our VISA library as a shared object (every build makes it), and a benchfw
# linked against it through BENCHFW_VISA_LIBRARY, the way it links against
# an installed VISA.
if [[ -z $sanitize ]]; then
  shared=${SHARED_VISA_BUILD_DIR:-build-shared-visa}
  visa_so=$(cd "$build/visa" && pwd)/libbenchfw_visa.so
  # --no-as-needed: the dependency is recorded even while the entry point
  # calls no VISA function, so the check below always means something.
  choose_generator "$shared/app"
  cmake -S . -B "$shared/app" "${generator[@]}" -DBENCHFW_WERROR=ON -DBENCHFW_BUILD_TESTS=OFF \
    -DBENCHFW_PLACEHOLDER_IMAGES=ON -DBENCHFW_VISA_LIBRARY="$visa_so" \
    -DCMAKE_EXE_LINKER_FLAGS=-Wl,--no-as-needed
  cmake --build "$shared/app" -j "$(nproc)" --target benchfw
  # (Output captured first: grep -q would close the pipe early under pipefail.)
  needed=$(readelf -d "$shared/app/benchfw")
  grep -q 'NEEDED.*\[libbenchfw_visa\.so\.0\]' <<<"$needed"
  resolved=$(ldd "$shared/app/benchfw")
  grep -qF "libbenchfw_visa.so.0 => $visa_so.0" <<<"$resolved"
  rc=0
  "$shared/app/benchfw" 2>"$shared/usage.txt" || rc=$?
  if [ "$rc" -ne 1 ] || ! grep -q '^usage' "$shared/usage.txt"; then
    echo "benchfw linked against $visa_so: exit $rc, no usage line" >&2
    exit 1
  fi
  echo "shared VISA seam: benchfw runs against $visa_so"
fi

# --no-tests=error: a build or filter that registers no test fails, not passes.
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "${CTEST_JOBS:-8}"

