// A pseudo-terminal playing a serial instrument in a test: the test holds
// the master side and reads and writes it with bounded waits; the library
// under test opens the slave as ASRL<path>::INSTR. The slave starts as the
// kernel makes it (canonical, echoing, translating), so a library that
// forgot raw mode would show it.
#ifndef BENCHFW_TESTS_SUPPORT_PSEUDO_TERMINAL_H
#define BENCHFW_TESTS_SUPPORT_PSEUDO_TERMINAL_H

#include <chrono>
#include <string>
#include <string_view>

namespace benchfw::test {

class PseudoTerminal {
 public:
  PseudoTerminal();  // aborts the test program when no pseudo-terminal can be had
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  const std::string& path() const { return path_; }  // "/dev/pts/N"
  std::string resource() const { return "ASRL" + path_ + "::INSTR"; }
  int master() const { return master_; }

  // Writes all of `bytes` to the line; false when it could not within the
  // bound (the client does not read).
  bool send(std::string_view bytes, std::chrono::milliseconds bound = std::chrono::seconds(10));
  // Reads until `count` bytes came, or the bound passed.
  std::string receive(std::size_t count,
                      std::chrono::milliseconds bound = std::chrono::seconds(10));
  // Reads up to and including the next line feed, within the bound.
  std::string receiveLine(std::chrono::milliseconds bound = std::chrono::seconds(10));
  // Closes the master side: the line is gone for good.
  void close();

 private:
  int master_ = -1;
  std::string path_;
};

}  // namespace benchfw::test

#endif
