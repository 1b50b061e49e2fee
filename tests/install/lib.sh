# Sourced by the install and package tests: checks on an installed tree
# (a scratch prefix, or an unpacked package) that both share.
#
#   check_tree ROOT          the files of the install rules are under ROOT
#   check_builds ROOT WORK   a C program builds against ROOT's library by
#                            pkg-config, shared and static, and runs
#   whole_update ROOT WORK   ROOT's benchfw-probe finds ROOT's benchfw-sim
#                            ready, and ROOT's benchfw updates it

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The library folder: lib/<multiarch> under /usr, lib elsewhere.
libdir_of() {
  local pc
  pc=$(find "$1" -name benchfw_visa.pc -path '*/pkgconfig/*' | head -1)
  [ -n "$pc" ] || fail "no benchfw_visa.pc under $1"
  dirname "$(dirname "$pc")"
}

check_tree() {
  local root=$1 lib f
  lib=$(libdir_of "$root")
  for f in bin/benchfw bin/benchfw-probe bin/benchfw-sim include/benchfw_visa/visa.h \
    share/man/man1/benchfw.1 share/man/man1/benchfw-probe.1 share/man/man1/benchfw-sim.1 share/doc/benchfw/README.md share/doc/benchfw/visa/README.md \
    share/doc/benchfw/sim/README.md share/doc/benchfw/benchmarks.md share/doc/benchfw/copyright \
    share/doc/benchfw/visa.conf.example lib/udev/rules.d/70-benchfw-usbtmc.rules; do
    [ -e "$root/$f" ] || fail "$f is not installed"
  done
  for f in libbenchfw_visa.so.0.1.0 libbenchfw_visa.so.0 libbenchfw_visa.so libbenchfw_visa.a; do
    [ -e "$lib/$f" ] || fail "$lib/$f is not installed"
  done
  local soname
  soname=$(readelf -d "$lib/libbenchfw_visa.so.0.1.0")
  grep -q 'SONAME.*\[libbenchfw_visa\.so\.0\]' <<<"$soname" || fail "no soname libbenchfw_visa.so.0"
  # Only the C API leaves the shared library.
  local exported
  exported=$(nm -D --defined-only "$lib/libbenchfw_visa.so.0.1.0" | awk '{print $3}')
  if grep -v '^vi' <<<"$exported"; then fail "the library exports more than vi* functions"; fi
  grep -qx viFindRsrc <<<"$exported" || fail "viFindRsrc is not exported"
  # The man pages are man pages.
  mandoc -T lint -W warning "$root/share/man/man1/benchfw.1" "$root/share/man/man1/benchfw-probe.1" \
    "$root/share/man/man1/benchfw-sim.1" ||
    fail "mandoc finds fault with the man pages"
  for f in benchfw benchfw-probe benchfw-sim; do
    local text
    text=$(MANWIDTH=80 man -l "$root/share/man/man1/$f.1" 2>/dev/null | col -b)
    for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES FILES; do
      grep -q "^$section" <<<"$text" || fail "$f(1) has no $section section"
    done
  done
}

check_builds() {
  local root=$1 work=$2 lib
  lib=$(libdir_of "$root")
  mkdir -p "$work"
  cat >"$work/client.c" <<'C'
#include <stdio.h>
#include <string.h>
#include <visa.h>

int main(void) {
  ViSession rm = VI_NULL;
  ViUInt16 type = 0, board = 0;
  char text[VI_FIND_BUFLEN], expanded[VI_FIND_BUFLEN], alias[VI_FIND_BUFLEN];
  if (viOpenDefaultRM(&rm) != VI_SUCCESS) return 1;
  if (viParseRsrcEx(rm, "tcpip::10.0.0.5", &type, &board, text, expanded, alias) != VI_SUCCESS) return 2;
  if (type != VI_INTF_TCPIP || strcmp(expanded, "TCPIP0::10.0.0.5::inst0::INSTR") != 0) return 3;
  if (viStatusDesc(rm, VI_ERROR_TMO, text) != VI_SUCCESS) return 4;
  puts(text);
  return viClose(rm) == VI_SUCCESS ? 0 : 5;
}
C
  export PKG_CONFIG_PATH=$lib/pkgconfig
  local cflags libs static
  cflags=$(pkg-config --cflags benchfw_visa) || fail "pkg-config does not know benchfw_visa"
  libs=$(pkg-config --libs benchfw_visa)
  static=$(pkg-config --static --libs benchfw_visa)
  # shellcheck disable=SC2086 # flags are meant to split
  gcc -Wall -Werror $cflags "$work/client.c" -o "$work/client-shared" $libs ||
    fail "a C program does not build against the shared library"
  LD_LIBRARY_PATH=$lib "$work/client-shared" | grep -q '^VI_ERROR_TMO' || fail "the shared client did not run"
  # shellcheck disable=SC2086
  gcc -Wall -Werror $cflags "$work/client.c" -o "$work/client-static" \
    -Wl,-Bstatic -lbenchfw_visa -Wl,-Bdynamic ${static/-lbenchfw_visa/} ||
    fail "a C program does not build against the static library"
  ldd "$work/client-static" | grep -q libbenchfw_visa && fail "the static client loads the shared library"
  "$work/client-static" | grep -q '^VI_ERROR_TMO' || fail "the static client did not run"
  unset PKG_CONFIG_PATH
}

whole_update() {
  local root=$1 work=$2
  mkdir -p "$work"
  "$root/bin/benchfw-sim" --port 0 --restart-time 0 --save-images "$work" 2>"$work/sim.err" &
  local sim=$! port="" i
  # However the test ends (a failure, ctest's time-out), the simulator goes
  # with it rather than waiting on for a signal nobody sends.
  trap "kill $sim 2>/dev/null || true" EXIT
  for i in $(seq 100); do
    port=$(sed -n 's/.*listening on .*:\([0-9]*\),.*/\1/p' "$work/sim.err")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { kill "$sim"; fail "benchfw-sim did not listen"; }
  local rc=0
  # The installed probe looks first, as a technician would.
  timeout 60 "$root/bin/benchfw-probe" "TCPIP0::127.0.0.1::$port::SOCKET" >"$work/probe.out" 2>&1 || rc=$?
  [ "$rc" -eq 0 ] || { cat "$work/probe.out" >&2; kill "$sim"; fail "benchfw-probe exited $rc"; }
  grep -q '^Verdict *benchfw can update it now$' "$work/probe.out" || fail "benchfw-probe gave no verdict"
  # Bounded below ctest's 300 s, so that an update that hangs shows both
  # sides' output instead of being cut off silently.
  timeout 240 "$root/bin/benchfw" "TCPIP0::127.0.0.1::$port::SOCKET" 2>"$work/benchfw.err" || rc=$?
  kill "$sim"
  wait "$sim" || true
  [ "$rc" -eq 0 ] || { cat "$work/benchfw.err" "$work/sim.err" >&2; fail "benchfw exited $rc"; }
  [ "$(grep -c '\.\.\.\.\.\.Done$' "$work/benchfw.err")" -eq 2 ] || fail "not both images were sent"
  [ -s "$work/main.bin" ] && [ -s "$work/sub.bin" ] || fail "the simulator stored no images"
  tail -1 "$work/benchfw.err" | grep -q '^:DIAG:HW:HOST:FW:MAIN? = 1$' || fail "the main application is not running at the end"
}
