/*
 * Runs benchfw-sim and benchfw as child processes whose output goes to files in a test's
 * directory, and reads those files back. A Simulator rereads its standard error file until the
 * address it announces appears, and keeps each resource string once one is found. Its destructor
 * stops the process first and only then passes the exit status and the whole error file to badEnd.
 * It reports any trouble through gtest in gtest builds and to stderr otherwise. runUpdater runs
 * benchfw within a bound and collects both of its output files.
 */
#include "programs.h"

#include <cstdio>
#include <regex>
#include <thread>

#ifdef BENCHFW_TEST_SUPPORT_GTEST
#include <gtest/gtest.h>
#endif

#include "expected_stderr.h"

namespace benchfw::test {

using namespace std::chrono_literals;

Simulator::Simulator(const std::string& dir, const std::vector<std::string>& flags) : dir_(dir) {
  std::vector<std::string> argv = {BENCHFW_SIM_PATH, "--log", dir + "/sim.log"};
  // The caller's flags are appended after the fixed ones.
  if (!placeholderImages()) argv.push_back("--accept-any-image");
  argv.insert(argv.end(), flags.begin(), flags.end());
  process_ = std::make_unique<ChildProcess>(argv, dir + "/sim.err");
}

Simulator::~Simulator() {
  const int status = process_->stop();  // before its standard error is read: all of it is there
  const std::string trouble = badEnd(status, errors());
  if (trouble.empty()) return;
#ifdef BENCHFW_TEST_SUPPORT_GTEST
  ADD_FAILURE() << "benchfw-sim (" << dir_ << "): " << trouble;
#else
  std::fprintf(stderr, "benchfw-sim (%s): %s\n", dir_.c_str(), trouble.c_str());
#endif
}

std::string badEnd(int status, const std::string& errors) {
  std::string trouble;
  if (status != 0) trouble = "exit status " + std::to_string(status);
  // ThreadSanitizer, AddressSanitizer (LeakSanitizer in it) and
  // UndefinedBehaviorSanitizer, which reports without changing the status.
  for (const char* mark : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                           "ERROR: LeakSanitizer", "runtime error:"}) {
    // The marks are tried in this list's order, and only the first one present is reported,
    // wherever it sits in the text.
    const auto at = errors.find(mark);
    if (at == std::string::npos) continue;
    // The excerpt starts at the beginning of the mark's line: for "ok\n==7==ERROR:
    // AddressSanitizer", the mark is at 8, the newline at 2, so the excerpt starts at 3. It is
    // capped at 4000 characters.
    const auto from = errors.rfind('\n', at);
    const auto start = from == std::string::npos ? 0 : from + 1;
    if (!trouble.empty()) trouble += "; ";
    trouble += "a sanitizer report:\n" + errors.substr(start, 4000);
    break;
  }
  return trouble;
}

std::string Simulator::awaitNamed(const std::string& pattern, const std::string& format) {
  const std::regex named(pattern);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The loop stops when 20 s pass or the process has ended. Each 20 ms tick rereads the whole file
  // and searches it from the start, so the earliest match in the file wins.
  while (std::chrono::steady_clock::now() < deadline && !process_->wait(0ms)) {
    std::smatch found;
    const std::string text = errors();
    if (std::regex_search(text, found, named)) return found.format(format);
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

const std::string& Simulator::resource() {
  // Only a non-empty result is kept, so a failed lookup waits again, up to another 20 s, on the
  // next call.
  if (resource_.empty()) {
    resource_ =
        awaitNamed(R"((listening on|port) (\d+\.\d+\.\d+\.\d+|\[[0-9a-fA-F:]+\]):(\d+)[, ])",
                   "TCPIP0::$2::$3::SOCKET");
  }
  return resource_;
}

const std::string& Simulator::serialResource() {
  if (serialResource_.empty()) {
    serialResource_ = awaitNamed(R"(serial line (/dev/pts/\d+) )", "ASRL$1::INSTR");
  }
  return serialResource_;
}

const std::string& Simulator::hislipResource() {
  if (hislipResource_.empty()) {
    hislipResource_ = awaitNamed(R"(HiSLIP on (127\.0\.0\.1|\[[0-9a-fA-F:]+\]):(\d+))",
                                 "TCPIP0::$1::hislip0,$2::INSTR");
  }
  return hislipResource_;
}

std::string Simulator::log() const { return readFile(dir_ + "/sim.log"); }
std::string Simulator::errors() const { return readFile(dir_ + "/sim.err"); }

std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  // The search resumes after each match, so matches never overlap: "aa" occurs twice in "aaaa".
  for (auto at = text.find(piece); at != std::string::npos;
       at = text.find(piece, at + piece.size()))
    ++count;
  return count;
}

UpdaterRun runUpdater(const std::string& dir, const std::string& resource,
                      std::chrono::seconds bound) {
  ChildProcess updater({BENCHFW_PATH, resource}, dir + "/benchfw.err", dir + "/benchfw.out");
  UpdaterRun run;
  run.status = updater.wait(bound);
  // No status means the bound passed; the process is stopped before its files are read.
  if (!run.status) updater.stop();
  run.err = readFile(dir + "/benchfw.err");
  run.out = readFile(dir + "/benchfw.out");
  return run;
}

}  // namespace benchfw::test
