/*
 * Drives a non-blocking pseudo-terminal master with bounded loops. Each call computes one deadline
 * at its start, and any read or write that cannot proceed waits in poll for the time left to that
 * deadline. receiveLine calls receive for one byte at a time and passes each call the remaining
 * time, so the whole line shares one bound.
 */
#include "pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace benchfw::test {
namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  // Rounding up turns 0.3 ms left into 1 ms instead of 0; a passed deadline gives 0, so poll
  // returns at once.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

}  // namespace

PseudoTerminal::PseudoTerminal() {
  // Without O_NONBLOCK, read and write would block past the deadline instead of returning EAGAIN.
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  char name[128];
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
      ptsname_r(master_, name, sizeof name) != 0) {
    std::perror("pseudo-terminal");
    std::abort();
  }
  path_ = name;
}

PseudoTerminal::~PseudoTerminal() { close(); }

void PseudoTerminal::close() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

bool PseudoTerminal::send(std::string_view bytes, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p{master_, POLLOUT, 0};
    // Only a poll timeout ends the call with false; readiness or a poll error goes back to retry
    // the write.
    if (::poll(&p, 1, msLeft(deadline)) == 0) return false;
  }
  return true;
}

std::string PseudoTerminal::receive(std::size_t count, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  std::string got;
  char buffer[4096];
  while (got.size() < count) {
    const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - got.size()));
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;  // EIO: no slave open
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, msLeft(deadline)) == 0) break;
    // A master with no slave open reports readiness at once, so this 5 ms pause keeps the loop
    // from spinning until the slave is opened again.
    if (n < 0 && errno == EIO) ::poll(nullptr, 0, 5);  // until the slave opens again
  }
  return got;
}

std::string PseudoTerminal::receiveLine(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  std::string line;
  while (line.empty() || line.back() != '\n') {
    const std::string byte = receive(1, std::chrono::milliseconds(msLeft(deadline)));
    // A byte that did not come in time ends the line early, and the partial line is returned.
    if (byte.empty()) break;
    line += byte;
  }
  return line;
}

}  // namespace benchfw::test
