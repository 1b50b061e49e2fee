/*
 * Formats queue entries and keeps them in a bounded FIFO; every pushed entry is logged, even one
 * lost to overflow.
 */
#include "sim/core/error_queue.h"

#include <utility>

#include "sim/core/dialogue_log.h"

namespace benchfw::sim {

std::string ErrorEntry::toReply() const {
  // Only a non-negative code gets a "+": 0 gives "+0", while -113 keeps the sign to_string gives
  // it.
  return (code >= 0 ? "+" : "") + std::to_string(code) + ",\"" + text + "\"";
}

void ErrorQueue::push(ErrorEntry entry) {
  log_.line("instrument", "error queued: " + entry.toReply());
  // At the depth, the last kept entry is overwritten with -350; with depth 0 nothing is ever kept.
  if (entries_.size() < depth_) {
    entries_.push_back(std::move(entry));
  } else if (!entries_.empty()) {
    entries_.back() = ErrorEntry{-350, "Queue overflow"};
  }
}

std::string ErrorQueue::takeReply() {
  if (entries_.empty()) return ErrorEntry{0, "No error"}.toReply();
  ErrorEntry head = std::move(entries_.front());
  entries_.erase(entries_.begin());
  return head.toReply();
}

}  // namespace benchfw::sim
