#!/usr/bin/env bash
# Rehearses a firmware update: installs what is missing (scripts/setup.sh),
# builds the rehearsal benchfw (placeholder images) and the simulated
# instrument benchfw-sim, starts the simulator on a free loopback port, runs
# benchfw against it, stops the simulator and exits with benchfw's status.
# About 15 s once built, most of it the updater's own waits after each
# restart.
#
#   scripts/try.sh [benchfw-sim options...]   e.g. scripts/try.sh --app sub
#                                              or   scripts/try.sh --error-at 4
# With --serial the update goes over the simulator's serial line instead
# (a pseudo-terminal, ASRL/dev/pts/N::INSTR), at --baud N (default 115200:
# about 7 minutes; --baud 921600 takes about a minute, --baud 0 15 s).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${BUILD_DIR:-build}
. scripts/generator.sh
choose_generator "$build"
# Two runs in one checkout share the build folder: the second waits while
# the first configures and builds, then both update their own simulator.
mkdir -p "$build"
exec 9>"$build/.try.lock"
if ! flock -n 9; then
  echo "waiting for another scripts/try.sh to finish building in $build/" >&2
  flock 9
fi
cmake -S . -B "$build" "${generator[@]}" -DBENCHFW_PLACEHOLDER_IMAGES=ON >/dev/null
cmake --build "$build" -j 2 --target benchfw benchfw-sim
flock -u 9
exec 9>&-

work=$(mktemp -d)
sim_pid=
stop_sim() {
  if [[ -n $sim_pid ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop_sim EXIT INT TERM

"$build/benchfw-sim" --port 0 --log "$work/sim.log" "$@" 2>"$work/sim.err" &
sim_pid=$!
port=
for _ in $(seq 200); do  # up to 10 s for the simulator to listen
  port=$(sed -n 's/^benchfw-sim: listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$work/sim.err")
  [[ -n $port ]] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.05
done
if [[ -z $port ]]; then
  echo "benchfw-sim did not start:" >&2
  cat "$work/sim.err" >&2
  exit 1
fi

resource="TCPIP0::127.0.0.1::$port::SOCKET"
if [[ " $* " == *" --serial "* ]]; then
  # Named before the port, once the line is open.
  line=$(sed -n 's|^benchfw-sim: serial line \(/dev/pts/[0-9]*\) .*|\1|p' "$work/sim.err")
  resource="ASRL$line::INSTR"
fi
# Everything goes to standard error, where benchfw writes, so that the
# lines stay in order.
echo "\$ $build/benchfw $resource" >&2
status=0
"$build/benchfw" "$resource" || status=$?
echo "benchfw exit status: $status" >&2
echo "-- what the instrument did:" >&2
grep -E 'stored|refused|restarting|up, running|error queued|dropping|hung up' "$work/sim.log" >&2 || true
exit "$status"
