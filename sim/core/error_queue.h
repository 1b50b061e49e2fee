// The instrument's SCPI error queue: the oldest entry is answered first, and
// a full queue marks its newest entry as an overflow and loses what follows.
// Not thread-safe by itself: the Instrument guards it with its own mutex.
#ifndef BENCHFW_SIM_CORE_ERROR_QUEUE_H
#define BENCHFW_SIM_CORE_ERROR_QUEUE_H

#include <cstddef>
#include <string>
#include <vector>

namespace benchfw::sim {

class DialogueLog;

// One entry of the SCPI error queue: code and text, shown on the wire as
// <code>,"<text>" with an explicit sign on the code ("+0", "-113").
struct ErrorEntry {
  int code = 0;
  std::string text;
  std::string toReply() const;
  bool operator==(const ErrorEntry&) const = default;
};

class ErrorQueue {
 public:
  ErrorQueue(std::size_t depth, DialogueLog& log) : depth_(depth), log_(log) {}

  // Adds an entry (once full, the newest entry becomes -350 "Queue
  // overflow" and later ones are lost).
  void push(ErrorEntry entry);
  // The oldest entry as a reply, taken off the queue; the no-error entry
  // when the queue is empty.
  std::string takeReply();
  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<ErrorEntry>& entries() const { return entries_; }

 private:
  const std::size_t depth_;
  DialogueLog& log_;
  std::vector<ErrorEntry> entries_;
};

}  // namespace benchfw::sim

#endif
