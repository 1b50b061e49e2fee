// Runs the updater's code inside a test and keeps what it left behind: what
// it returned, the status it threw and its standard error. The unit tests
// run it against a scripted VISA double; other suites against our library.
#ifndef BENCHFW_TESTS_SUPPORT_ENTRY_POINT_H
#define BENCHFW_TESTS_SUPPORT_ENTRY_POINT_H

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "visa.h"

namespace benchfw::test {

// What an updater operation left behind: what it returned (as an int; -1
// when it returned nothing or threw), the status it threw (VI_SUCCESS when
// none) and what it wrote to standard error.
struct Outcome {
  int result = -1;
  ViStatus thrown = VI_SUCCESS;
  std::string err;
};

template <typename F>
Outcome capture(F f) {
  Outcome o;
  ::testing::internal::CaptureStderr();
  try {
    if constexpr (std::is_void_v<decltype(f())>)
      f();
    else
      o.result = static_cast<int>(f());
  } catch (ViStatus s) {
    o.thrown = s;
  }
  o.err = ::testing::internal::GetCapturedStderr();
  return o;
}

// Runs an entry point (runFrame, runRehearsal) on a command line.
inline Outcome runEntry(int (*entry)(int, char**), std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return capture([&] { return entry(static_cast<int>(args.size()), argv.data()); });
}

}  // namespace benchfw::test

#endif
