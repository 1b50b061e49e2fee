#!/usr/bin/env bash
# Builds our VISA library's tests under ThreadSanitizer (in build-tsan) and
# runs the ones that use sessions from several threads at once: concurrent
# calls on one session, a lock or an exclusive open waited for on another
# thread, viClose cutting off a call in progress (and what a client asks
# before it, answered meanwhile), the entry points that find, parse and
# lock resources, and the resource-expression matcher; on a raw socket,
# over VXI-11, on a serial line, over HiSLIP (against the simulator's HiSLIP
# service, whose two channel threads share a session, and against a scripted
# instrument that floods a waiting call or finishes a payload after a
# time-out), over USBTMC (where the simulated USB
# device also leaves the bus under a call, and through our libusb code and
# the tests' stand-in for libusb-1.0, whose simulated instrument runs in
# the test's process) and on GPIB (the transport, and the stand-in driver library
# in front of the simulated bus, whose benchfw-sim is built under it too and
# stops at its first report), and viFindRsrc's rows looking at once: the
# network discovery's shared query and the GPIB scan that a stuck driver
# cannot hold. Extra arguments go to ctest (e.g. -R to pick
# other tests of the suites).
# The whole suite also runs under it:
#   BUILD_DIR=build-tsan scripts/test.sh -DBENCHFW_SANITIZE=thread
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${TSAN_BUILD_DIR:-build-tsan}
. scripts/generator.sh
choose_generator "$build"
cmake -S . -B "$build" "${generator[@]}" -DBENCHFW_WERROR=ON -DBENCHFW_SANITIZE=thread \
  -DBENCHFW_PLACEHOLDER_IMAGES=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target visa_tests vxi11_transport_test usbtmc_transport_test \
  gpib_bus_test hislip_transport_test libusb_transport_test close_cuts_off_test discovery_test \
  gpib_find_test
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1}
filter=('-R' '^(Transports/CloseCutsOff\.|Sessions\.|EntryPoints\.|ResourceExpressions\.|Vxi11Client\.|SerialLine\.|Usbtmc\.|GpibTransport\.|gpib\.Gpib|Hislip\.|HislipScripted\.|libusb\.Libusb\.|Vxi11Broadcast\.|MdnsBrowse\.|FindOnTheNetwork\.)')
(($#)) && filter=("$@")
ctest --test-dir "$build" --output-on-failure --no-tests=error "${filter[@]}"
