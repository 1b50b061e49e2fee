#!/bin/sh
# Runs a command in a private network namespace with only a loopback
# interface, so a test can bind the standard portmapper port 111 without
# meeting a system portmapper (rpcbind) or another test doing the same.
# Needs unshare from util-linux and ip from iproute2; root (as in CI), or a
# kernel that lets users create user namespaces, in which case the command
# runs as root of its own user namespace.
#
# The namespace has a private mount namespace too, in which names outside
# the hosts file are looked up at a resolver on 127.0.0.1: a test may play
# one there (one that never answers, say); when none does, a lookup is
# refused at once, as it would fail anyway with no route out.
#
# Listing a test binary's tests needs no network: that runs directly, so a
# build does not depend on namespaces.
set -eu
if [ "$#" -eq 0 ]; then
  echo "usage: $0 command [argument...]" >&2
  exit 2
fi
for arg in "$@"; do
  [ "$arg" = "--gtest_list_tests" ] && exec "$@"
done
namespaces="--net --mount"
[ "$(id -u)" -eq 0 ] || namespaces="--user --map-root-user --net --mount"
# The bind mount's source may go once mounted; with no resolv.conf at all
# the resolver asks 127.0.0.1 already.
# shellcheck disable=SC2016,SC2086 # expanded by the inner shell; options meant to split
exec unshare $namespaces -- sh -c '
  ip link set lo up || exit
  if [ -e /etc/resolv.conf ]; then
    conf=$(mktemp) && echo "nameserver 127.0.0.1" >"$conf" &&
      mount --bind "$conf" /etc/resolv.conf && rm -f "$conf" || exit
  fi
  exec "$@"' run_in_netns "$@"
