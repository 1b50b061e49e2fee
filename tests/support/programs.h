// The build's two programs as the end-to-end suites run them: benchfw-sim
// with fault flags, and benchfw against one resource string, each a child
// process whose standard output and error go to files in a test's
// directory, with every wait bounded.
#ifndef BENCHFW_TESTS_SUPPORT_PROGRAMS_H
#define BENCHFW_TESTS_SUPPORT_PROGRAMS_H

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace benchfw::test {

// benchfw-sim, started with `flags` behind the ones every run takes: its
// log in DIR/sim.log, its standard error in DIR/sim.err, and
// --accept-any-image when the build embeds real firmware (which carries no
// placeholder header to check). Stopped when this goes, and held to a clean
// end then: exit status 0 (what SIGTERM gives) and no sanitizer report in
// its standard error, so that a race or a leak that stops it after the
// last exchange of a test still fails that test.
class Simulator {
 public:
  Simulator(const std::string& dir, const std::vector<std::string>& flags);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // The raw socket resource, "TCPIP0::127.0.0.1::PORT::SOCKET" (or
  // "TCPIP0::[::1]::PORT::SOCKET" with --listen ::1, and so on for any
  // other --listen address), once the simulator
  // has named its port -- "listening on ADDR:PORT" or, while it refuses at
  // first, "port ADDR:PORT reserved" -- within a bound; empty when it did
  // not (e.g. it exited).
  const std::string& resource();
  // The serial line's resource, "ASRL/dev/pts/N::INSTR", once a simulator
  // started with --serial has named its pseudo-terminal; empty when it did
  // not within the bound.
  const std::string& serialResource();
  // The HiSLIP resource, "TCPIP0::127.0.0.1::hislip0,PORT::INSTR", once a
  // simulator started with --hislip has named its port; empty when it did
  // not within the bound.
  const std::string& hislipResource();
  std::string log() const;
  std::string errors() const;
  ChildProcess& process() { return *process_; }

 private:
  std::string dir_;
  // The first match of `pattern` in the simulator's standard error, once
  // it has written one within a bound, rendered with `format`.
  std::string awaitNamed(const std::string& pattern, const std::string& format);

  std::unique_ptr<ChildProcess> process_;
  std::string resource_;
  std::string serialResource_;
  std::string hislipResource_;
};

// What is wrong with how a program of the build ended: its exit status
// when not 0, and the first sanitizer report in `errors` (its standard
// error); empty when nothing is.
std::string badEnd(int status, const std::string& errors);

// How many times `piece` occurs in `text` (e.g. a fault's line in a log).
std::size_t occurrences(const std::string& text, const std::string& piece);

struct UpdaterRun {
  std::optional<int> status;  // nullopt: still running at the bound (then killed)
  std::string err;
  std::string out;
};

// Runs benchfw RESOURCE to its end, at most `bound`; its output goes to
// DIR/benchfw.err and DIR/benchfw.out.
UpdaterRun runUpdater(const std::string& dir, const std::string& resource,
                      std::chrono::seconds bound);

}  // namespace benchfw::test

#endif
