// Lists what viFindRsrc finds for one expression, one name a line, and how
// long the call took on standard error: the C view of discovery, for the
// LAN tests and the benchmark.
#include <chrono>
#include <cstdio>

#include "visa.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: find_names EXPRESSION\n");
    return 2;
  }
  ViSession rm = VI_NULL;
  if (viOpenDefaultRM(&rm) != VI_SUCCESS) return 1;
  ViFindList list = VI_NULL;
  ViUInt32 count = 0;
  char name[VI_FIND_BUFLEN] = {};
  const auto start = std::chrono::steady_clock::now();
  const ViStatus st = viFindRsrc(rm, argv[1], &list, &count, name);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::fprintf(stderr, "viFindRsrc took %lld ms\n", static_cast<long long>(took.count()));
  if (st == VI_ERROR_RSRC_NFOUND) return viClose(rm) == VI_SUCCESS ? 0 : 1;
  if (st != VI_SUCCESS) {
    std::fprintf(stderr, "viFindRsrc: status 0x%08lX\n", static_cast<unsigned long>(st));
    return 1;
  }
  std::printf("%s\n", name);
  for (ViUInt32 i = 1; i < count; ++i) {
    if (viFindNext(list, name) != VI_SUCCESS) return 1;
    std::printf("%s\n", name);
  }
  viClose(list);
  return viClose(rm) == VI_SUCCESS ? 0 : 1;
}
