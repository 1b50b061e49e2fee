#!/bin/sh
# every_test_claimed.sh BINARY FILTER
# A suite whose tests ctest registers through gtest filters (one test per
# filter, or one discovery per filter) silently loses any test that no
# filter selects. This fails, naming them, when BINARY has such tests;
# FILTER is the union of the suite's filters (gtest syntax, ':'-separated).
set -eu
if [ "$#" -ne 2 ]; then
  echo "usage: $0 BINARY FILTER" >&2
  exit 2
fi
listing=$("$1" --gtest_list_tests "--gtest_filter=-$2") || {
  echo "$1 cannot list its tests" >&2
  exit 1
}
# (gtest_main's greeting is no test.)
unclaimed=$(printf '%s\n' "$listing" | grep -v '^Running main() from' || true)
if [ -n "$unclaimed" ]; then
  echo "tests that no ctest filter of the suite selects (add them to one):" >&2
  echo "$unclaimed" >&2
  exit 1
fi
echo "every test of $1 is selected by a ctest filter"
