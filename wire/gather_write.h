// Gather writes: a message sent from the pieces where they lie (a small
// head, a firmware image, a pad), never copied into one buffer first.
//
// PartCursor walks the pieces in chunks of a given size: a VXI-11
// device_write chunk may end inside one piece (the pending formatted
// buffer) and the next start there and run into another (the image), as
// the link's maxRecvSize dictates.
//
// sendGather() is the one routine that puts such pieces on a stream
// socket, for every product: the VISA library's transports and the
// simulator's servers.
#ifndef BENCHFW_WIRE_GATHER_WRITE_H
#define BENCHFW_WIRE_GATHER_WRITE_H

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace benchfw::wire {

// One piece of a message to send, without copying it first.
struct ConstBuffer {
  const unsigned char* data;
  std::size_t size;
};

class PartCursor {
 public:
  PartCursor(const ConstBuffer* parts, std::size_t count) : parts_(parts), count_(count) {
    skipEmpty();
  }
  bool atEnd() const { return index_ == count_; }
  // The buffers of the next `limit` bytes (or fewer at the end).
  std::size_t take(std::size_t limit, std::vector<ConstBuffer>* out) {
    out->clear();
    std::size_t taken = 0;
    std::size_t index = index_;
    std::size_t offset = offset_;
    while (taken < limit && index < count_) {
      const std::size_t n = std::min(limit - taken, parts_[index].size - offset);
      if (n) out->push_back({parts_[index].data + offset, n});
      taken += n;
      offset += n;
      if (offset == parts_[index].size) {
        ++index;
        offset = 0;
      }
    }
    return taken;
  }
  void advance(std::size_t n) {
    while (n && index_ < count_) {
      const std::size_t step = std::min(n, parts_[index_].size - offset_);
      offset_ += step;
      n -= step;
      if (offset_ == parts_[index_].size) {
        ++index_;
        offset_ = 0;
      }
    }
    skipEmpty();
  }

 private:
  void skipEmpty() {
    while (index_ < count_ && parts_[index_].size == offset_) {
      ++index_;
      offset_ = 0;
    }
  }
  const ConstBuffer* parts_;
  std::size_t count_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
};

using SteadyClock = std::chrono::steady_clock;
// A deadline that never passes.
inline constexpr SteadyClock::time_point kNoDeadline = SteadyClock::time_point::max();

// Milliseconds for poll() until `deadline`: -1 without one, otherwise the
// time left, rounded up so that a wait never ends before the deadline.
int pollMsUntil(SteadyClock::time_point deadline);

struct SendOutcome {
  std::size_t sent = 0;    // bytes the kernel took, also on failure
  bool timedOut = false;   // the deadline passed while the socket was full
  bool cancelled = false;  // the cancel descriptor ended a wait
  int error = 0;           // errno of a failed send or poll, 0 otherwise
  bool ok() const { return !timedOut && !cancelled && error == 0; }
};

// How long sendGather may wait for room in the socket.
struct SendWaits {
  SteadyClock::time_point deadline = kNoDeadline;
  // Set: after every byte the kernel takes, the deadline moves on to this
  // long from then, so that a send that keeps moving is never cut off and
  // one that stalls this long is.
  std::optional<SteadyClock::duration> eachWait;
  // Once readable (an eventfd another thread writes to), it ends a wait:
  // the send is being cut off. -1: none.
  int cancelFd = -1;
};

// Sends every byte of the pieces, in order, with as few sendmsg() calls as
// the kernel allows (writev() on a descriptor that is no socket, such as a
// serial line's terminal, which must then be non-blocking itself). Never
// raises SIGPIPE on a socket or a terminal; resumes after EINTR; waits for
// room with poll() as `waits` allows (until `deadline` in the short form).
SendOutcome sendGather(int fd, std::span<const ConstBuffer> parts, const SendWaits& waits);
inline SendOutcome sendGather(int fd, std::span<const ConstBuffer> parts,
                              SteadyClock::time_point deadline) {
  return sendGather(fd, parts, SendWaits{deadline, std::nullopt, -1});
}

}  // namespace benchfw::wire

#endif
