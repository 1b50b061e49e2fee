// A fresh directory for one test's files, removed at the end unless the
// test failed (then it is kept for a look).
#ifndef BENCHFW_TESTS_SUPPORT_SCRATCH_DIR_H
#define BENCHFW_TESTS_SUPPORT_SCRATCH_DIR_H

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "child_process.h"

namespace benchfw::test {

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag) : path_(makeTempDir(tag)) {}
  ~ScratchDir() {
    if (::testing::Test::HasFailure()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace benchfw::test

#endif
