#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, libraries instrumented for coverage) in
# build-fuzz and runs each one for SECONDS on a copy of its seed corpus,
# as many at once as there are cores.
# Fails when a target finds a crash, a leak, a hang (-timeout) or runs out of
# memory; the input that did it is left in the printed artifact directory.
#
#   scripts/fuzz.sh SECONDS [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
seconds=${1:?usage: scripts/fuzz.sh SECONDS [TARGET...]}
shift
targets=("$@")
((${#targets[@]})) || targets=(reply_read_fuzzer line_input_fuzzer vxi11_reply_fuzzer program_parser_fuzzer
                              usbtmc_response_fuzzer hislip_read_fuzzer resource_expression_fuzzer
                              config_file_fuzzer mdns_reply_fuzzer getport_reply_fuzzer)

build=${FUZZ_BUILD_DIR:-build-fuzz}
. scripts/generator.sh
choose_generator "$build"
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -DBENCHFW_SANITIZE=address,undefined \
  -DBENCHFW_FUZZ=ON -DBENCHFW_PLACEHOLDER_IMAGES=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

# Longest input per target: replies beyond the 1023 characters a reply
# buffer keeps, a few VXI-11 records, several program messages with blocks,
# a few USB transfers of several packets, a HiSLIP session's messages on
# both channels, a resource expression past its 1024-character bound, a
# configuration file of a few dozen lines, a few mDNS answers of the
# largest size, a GETPORT reply with the largest verifier.
declare -A max_len=([reply_read]=70000 [line_input]=4096 [vxi11_reply]=16384 [program_parser]=16384
                    [usbtmc_response]=16384 [hislip_read]=16384 [resource_expression]=1400
                    [config_file]=8192 [mdns_reply]=32768 [getport_reply]=512)

work=$(mktemp -d "${TMPDIR:-/tmp}/benchfw-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
# run_target TARGET: one target's run, its exit status left in its folder.
run_target() {
  local target=$1 name=${1%_fuzzer} rc=0
  # -timeout: one input that takes this long is a hang; nothing here waits.
  "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len="${max_len[$name]:-4096}" \
      -print_final_stats=1 -artifact_prefix="$work/$name/artifacts/" \
      "$work/$name/corpus" 2>"$work/$name/log" || rc=$?
  echo "$rc" >"$work/$name/status"
}

# One target per core at a time: each is a single process, and the runs are
# what CI's time goes to.
parallel=$(nproc)
for target in "${targets[@]}"; do
  name=${target%_fuzzer}
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
  cp tests/fuzz/corpus/"$name"/* "$work/$name/corpus/"
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  echo "== $target for ${seconds}s"
  run_target "$target" &
done
wait

failed=()
for target in "${targets[@]}"; do
  name=${target%_fuzzer}
  echo "== $target"
  if [[ $(cat "$work/$name/status" 2>/dev/null) != 0 ]]; then
    tail -n 60 "$work/$name/log"
    failed+=("$target")
    keep=$(mktemp -d "${TMPDIR:-/tmp}/benchfw-fuzz-crash.XXXXXX")
    cp -r "$work/$name/artifacts" "$keep/"
    echo "$target failed; its artifacts are in $keep/artifacts"
    continue
  fi
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)' "$work/$name/log" || true
done
if ((${#failed[@]})); then
  echo "fuzzing found faults in: ${failed[*]}"
  exit 1
fi
echo "fuzzing: ${#targets[@]} targets ran ${seconds}s each without a fault"
