#!/usr/bin/env bash
# package_test.sh SOURCE_DIR REHEARSAL_BUILD WORK MAIN_IMAGE SUB_IMAGE
# A rehearsal build refuses to be packaged. A release build (the images
# given as files: here the placeholder images the rehearsal build
# generated, which the simulator accepts) packages as
# benchfw_<version>_amd64.deb, with Depends from dpkg-shlibdeps; unpacked
# with dpkg-deb -x, its tree is checked like an installed one and its
# benchfw updates its benchfw-sim.
set -euo pipefail
[ "$#" -eq 5 ] || { echo "usage: $0 SOURCE_DIR REHEARSAL_BUILD WORK MAIN_IMAGE SUB_IMAGE" >&2; exit 2; }
source_dir=$1 rehearsal=$2 work=$3 main_image=$4 sub_image=$5
. "$(dirname "$0")/lib.sh"
mkdir -p "$work"

if (cd "$rehearsal" && cpack -G DEB -B "$work/refused") >"$work/refused.log" 2>&1; then
  fail "cpack packaged a rehearsal build"
fi
grep -q "rehearsal build" "$work/refused.log" || { cat "$work/refused.log" >&2; fail "cpack did not say why it refused"; }
# Before anything is installed: a build tree where only benchfw and
# benchfw-sim were built (scripts/try.sh) meets the refusal, not a missing file.
head -n 1 "$work/refused.log" | grep -q "refuse_rehearsal_package.cmake" &&
  ! grep -q "file INSTALL" "$work/refused.log" ||
  { cat "$work/refused.log" >&2; fail "the refusal is not the first thing cpack says"; }
if compgen -G "$work/refused/*.deb" >/dev/null; then fail "a rehearsal package was left behind"; fi

# Only what the package holds is built (no tests, no install of "all").
build=$work/release
. "$source_dir/scripts/generator.sh"
choose_generator "$build"
cmake -S "$source_dir" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr -DBENCHFW_BUILD_TESTS=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  -DBENCHFW_MAIN_IMAGE="$main_image" -DBENCHFW_SUB_IMAGE="$sub_image" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; fail "the release build does not configure"; }
cmake --build "$build" -j "$(nproc)" --target benchfw benchfw-probe benchfw-sim benchfw_visa benchfw_visa_shared \
  >"$work/build.log" 2>&1 || { tail -30 "$work/build.log" >&2; fail "the release build does not build"; }
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack failed"; }

version=$(sed -n 's/^project(benchfw VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
deb=$build/benchfw_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { ls "$build" >&2; fail "no $deb"; }
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# Computed from the binaries: versioned, and each library they load.
for package in libc6 libstdc++6 libgcc-s1 libusb-1.0-0; do
  [[ ", $depends" == *", $package (>= "* ]] || fail "Depends lacks a versioned $package"
done
dpkg-deb -f "$deb" Package | grep -qx benchfw || fail "the package is not named benchfw"
file "$deb" | grep -q "Debian binary package" || fail "$deb is no Debian package"

root=$work/unpacked
rm -rf "$root"
dpkg-deb -x "$deb" "$root"
check_tree "$root/usr"
check_builds "$root/usr" "$work/client"
# A release benchfw: its images are the files given, and it does not refuse anything.
whole_update "$root/usr" "$work/update"
cmp "$work/update/main.bin" "$main_image" || fail "the main image sent is not the file given"
cmp "$work/update/sub.bin" "$sub_image" || fail "the sub image sent is not the file given"
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes packed, $(du -sk "$root" | cut -f1) KiB installed"
