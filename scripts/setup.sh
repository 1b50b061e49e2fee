#!/usr/bin/env bash
# Installs what building and testing need beyond the base machine (Debian 12
# with compilers, CMake, Ninja and GoogleTest), each package only when what
# it provides is absent. scripts/try.sh, scripts/test.sh, scripts/fuzz.sh,
# bench/run.sh and .ci/run call it first. As root it installs with apt-get;
# otherwise it names what is missing and the command that installs it, and
# exits 1. When nothing is missing it only looks (no apt-get update).
set -euo pipefail

missing=()
# need PACKAGE command NAME | file GLOB | package
#   the package counts as present when the command is on the PATH, when a
#   file matches the glob, or (for what has neither) when dpkg has it.
need() {
  local package=$1 how=$2 what=${3:-}
  case $how in
    command) command -v "$what" >/dev/null 2>&1 ;;
    file) compgen -G "$what" >/dev/null ;;
    package) [[ $(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null) == installed ]] ;;
    *) echo "setup.sh: unknown check '$how' for $package" >&2; exit 2 ;;
  esac || missing+=("$package")
}

check() {
  missing=()
  need cmake             command cmake
  need g++               command g++
  need ninja-build       command ninja
  need libgtest-dev      file /usr/include/gtest/gtest.h
  # Fuzz targets and the sanitizer pass.
  need clang             command clang++
  need libclang-rt-dev   file '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a'
  # The sources' layout (.clang-format), which scripts/test.sh checks.
  need clang-format      command clang-format
  # USB instruments: the library links libusb-1.0.
  need libusb-1.0-0-dev  file /usr/include/libusb-1.0/libusb.h
  # Private network namespaces for the tests that use port 111.
  need iproute2          command ip
  need util-linux        command unshare
  # The interop suite: an independent VISA client.
  need python3-pyvisa    package
  need python3-pyvisa-py package
  # pyvisa-py's serial sessions, for the interop suite's serial line.
  need python3-serial    package
  # Installing and packaging: the man pages' check, the package's
  # dependencies (dpkg-shlibdeps) and its contents, the library's .pc file.
  need mandoc            command mandoc
  need dpkg-dev          command dpkg-shlibdeps
  need file              command file
  need pkgconf           command pkgconf
  # The install test reads the installed man pages as a user would.
  need man-db            command man
  need bsdextrautils     command col
  # Discovery across namespaces: an independent finder (lxi-tools: VXI-11
  # broadcast, and mDNS through avahi, which answers its clients over D-Bus).
  need lxi-tools         command lxi
  need avahi-daemon      command avahi-daemon
  need dbus-daemon       command dbus-daemon
  # The Ansible collection (contrib/ansible): its tests run ansible-playbook
  # on this machine, and lint it; the role installs the package with apt,
  # which Ansible's apt module drives through python3-apt.
  need ansible-core      command ansible-playbook
  need ansible-lint      command ansible-lint
  need python3-apt       package
}

check
((${#missing[@]})) || exit 0

if ((EUID != 0)); then
  echo "setup.sh: missing packages: ${missing[*]}" >&2
  echo "Install them as root with:" >&2
  echo "  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

echo "setup.sh: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# Wait for another apt run to finish rather than fail on its lock.
apt=(apt-get -q -o DPkg::Lock::Timeout=600)
"${apt[@]}" update
"${apt[@]}" install -y --no-install-recommends "${missing[@]}"

check
if ((${#missing[@]})); then
  echo "setup.sh: still missing after installing: ${missing[*]}" >&2
  exit 1
fi
