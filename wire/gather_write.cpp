/*
 * Puts a list of buffers on a descriptor with non-blocking sendmsg(), or with writev() once the
 * descriptor proves to be no socket, resuming each call where the kernel stopped taking bytes.
 * When the kernel has no room, waitForRoom polls until there is room, the deadline passes or the
 * cancel descriptor fires. pollMsUntil turns the deadline into poll's timeout, and it is
 * recomputed on every retry.
 */
#include "wire/gather_write.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace benchfw::wire {
namespace {

// Waits until `fd` has room. 0 when it has (or reports an error or
// hang-up: the next send tells which), ETIME at the deadline, ECANCELED when
// `cancelFd` became readable, or poll's errno.
int waitForRoom(int fd, SteadyClock::time_point deadline, int cancelFd) {
  for (;;) {
    // poll() skips an entry with a negative descriptor.
    pollfd p[2] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
    const int n = ::poll(p, 2, pollMsUntil(deadline));
    // Cancellation wins when the socket has room at the same time.
    if (n > 0) return p[1].revents ? ECANCELED : 0;
    if (n == 0) return ETIME;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

int pollMsUntil(SteadyClock::time_point deadline) {
  if (deadline == kNoDeadline) return -1;
  const auto left = deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // With 1.2 ms left this gives 2; a far deadline is clamped to INT_MAX rather than overflowing
  // the int.
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

SendOutcome sendGather(int fd, std::span<const ConstBuffer> parts, const SendWaits& waits) {
  SteadyClock::time_point deadline = waits.deadline;
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (const ConstBuffer& part : parts) {
    if (part.size) iov.push_back({const_cast<unsigned char*>(part.data), part.size});
  }
  SendOutcome outcome;
  std::size_t first = 0;
  bool socket = true;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = &iov[first];
    // Longer lists go out over several calls, IOV_MAX entries at a time.
    msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
    const ssize_t n = socket ? ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT)
                             : ::writev(fd, msg.msg_iov, static_cast<int>(msg.msg_iovlen));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Switches only once and retries the same bytes with writev().
      if (errno == ENOTSOCK && socket) {
        socket = false;
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        outcome.error = errno;
        return outcome;
      }
      const int waited = waitForRoom(fd, deadline, waits.cancelFd);
      if (waited == 0) continue;
      outcome.timedOut = waited == ETIME;
      outcome.cancelled = waited == ECANCELED;
      outcome.error = outcome.timedOut || outcome.cancelled ? 0 : waited;
      return outcome;
    }
    outcome.sent += static_cast<std::size_t>(n);
    if (waits.eachWait) deadline = SteadyClock::now() + *waits.eachWait;
    // Moves past what was taken: with entries of 10 and 5 bytes and n = 12, the first is used up
    // and the second is left with its last 3 bytes.
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      const std::size_t step = std::min(left, iov[first].iov_len);
      iov[first].iov_base = static_cast<unsigned char*>(iov[first].iov_base) + step;
      iov[first].iov_len -= step;
      left -= step;
      if (iov[first].iov_len == 0) ++first;
    }
  }
  return outcome;
}

}  // namespace benchfw::wire
