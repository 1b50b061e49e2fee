#!/usr/bin/env bash
# image_options.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
cd "$work"

# Tiny images with odd lengths, a NUL and a line feed inside.
printf 'MAIN\0image\nbytes' > main.bin    # 16 bytes
printf 'sub\n\0x' > sub.bin               # 6 bytes

fails_naming() {  # fails_naming WHAT "WORD..." ARGS...: the configure step stops, naming each WORD
  local what=$1 words=$2
  shift 2
  if cmake -S "$src" -B "bad-$what" -DBENCHFW_BUILD_TESTS=OFF "$@" > "bad-$what.log" 2>&1; then
    echo "configure with $what did not fail"; exit 1
  fi
  for word in $words; do
    grep -qF -- "$word" "bad-$what.log" || { echo "message does not name $word:"; cat "bad-$what.log"; exit 1; }
  done
  echo "ok: $what refused: $(grep -m1 -F -- "${words%% *}" "bad-$what.log")"
}

# Placeholder images only when asked for.
asked="-DBENCHFW_MAIN_IMAGE= -DBENCHFW_SUB_IMAGE= -DBENCHFW_PLACEHOLDER_IMAGES=ON"
fails_naming no-images "$asked"
fails_naming no-sub-image "$asked" -DBENCHFW_MAIN_IMAGE="$work/main.bin"
fails_naming missing-file /nonexistent/main.bin -DBENCHFW_PLACEHOLDER_IMAGES=ON \
  -DBENCHFW_MAIN_IMAGE=/nonexistent/main.bin
truncate -s 1000000000 huge.bin   # sparse: one byte more than nine digits can count
fails_naming oversize-file huge.bin -DBENCHFW_PLACEHOLDER_IMAGES=ON -DBENCHFW_SUB_IMAGE="$work/huge.bin"

. "$src/scripts/generator.sh"
choose_generator small
cmake -S "$src" -B small "${generator[@]}" -DBENCHFW_MAIN_IMAGE="$work/main.bin" \
      -DBENCHFW_SUB_IMAGE="$work/sub.bin" > small-configure.log
cmake --build small --target updater_tests benchfw -j "$(nproc)" > small-build.log
# The updater tests compare the embedded blocks with the files and check that
# every announced size, header count and byte count follows the image.
# (A filter that matches nothing passes in gtest: the count is checked.)
./small/updater_tests --gtest_brief=1 --gtest_filter='Images.*:Download.*' | tee small-tests.log
grep -q '^\[  PASSED  \] [1-9][0-9]* test' small-tests.log ||
  { echo "the updater test filter selected no test"; exit 1; }

# With real images benchfw is no rehearsal: any resource goes to VISA, as
# "Open VISA" shows (no GPIB library is installed here, so the open fails
# for good and nothing leaves this machine). The bound is far below the
# 120 s retry window yet leaves room for a machine busy with other builds:
# 2 s was once not enough for the first VISA call under such load.
rc=0
timeout 30 ./small/benchfw GPIB0::17::INSTR 2> real-run.err || rc=$?
[[ $rc == 1 && $(cat real-run.err) == $'Open VISA\nOpen Instrument(GPIB0::17::INSTR)\n\nVISA error' ]] ||
  { echo "benchfw with real images did not go on to VISA (exit $rc):"; cat real-run.err; exit 1; }
echo "ok: benchfw with real images goes on to VISA"
