// The locks sessions of this process hold on their resources (viLock, and
// viOpen with VI_EXCLUSIVE_LOCK), exclusive and shared alike.
#ifndef BENCHFW_VISA_CORE_RESOURCE_LOCKS_H
#define BENCHFW_VISA_CORE_RESOURCE_LOCKS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "visa.h"

namespace benchfw::visa {

// The locks sessions of this process hold on their resources (viLock, and
// viOpen with VI_EXCLUSIVE_LOCK), keyed by resource. An exclusive lock
// belongs to one session; a shared lock to every session that took it with
// its access key. A session may access a locked resource only while it
// holds that lock. Nothing here reaches other processes (a raw socket has
// nothing to lock there); the transports add what their protocol offers at
// open (the VXI-11 device lock, flock on a serial line).
class ResourceLocks {
 public:
  using Owner = std::uint64_t;  // a session's identity, never 0

  // Takes a lock of `type` for `owner`, waiting up to `timeoutMs` while
  // other sessions hold an incompatible one. `requestedKey` (may be null)
  // and *accessKey as viLock's. A wait ends early, with VI_ERROR_ABORT, once
  // `abandon` is set (the session is being closed; see wakeWaiters()).
  ViStatus lock(const std::string& resource, Owner owner, ViAccessMode type, ViUInt32 timeoutMs,
                const char* requestedKey, std::string* accessKey,
                const std::atomic<bool>* abandon = nullptr);
  // Gives up the owner's most recent lock: its exclusive one first.
  ViStatus unlock(const std::string& resource, Owner owner);
  // Every lock the owner holds (its session is closing).
  void releaseAll(const std::string& resource, Owner owner);
  bool mayAccess(const std::string& resource, Owner owner);
  ViAccessMode state(const std::string& resource);
  // Wakes every waiting lock() to look at its `abandon` flag again.
  void wakeWaiters();
  // For tests, which must know that a lock() is waiting before they act on
  // it: waits up to `bound` until `count` calls are waiting for another
  // session to let go.
  bool awaitWaiters(std::size_t count, std::chrono::milliseconds bound);

 private:
  struct Held {
    Owner exclusive = 0;
    unsigned exclusiveDepth = 0;
    std::string sharedKey;
    std::map<Owner, unsigned> shared;  // owner -> depth
  };
  // VI_SUCCESS when granted now, VI_ERROR_RSRC_LOCKED when it has to wait.
  ViStatus waitForLock(std::unique_lock<std::mutex>& lock, const std::string& resource, Owner owner,
                       ViAccessMode type, ViUInt32 timeoutMs, const char* requestedKey,
                       std::string* accessKey, const std::atomic<bool>* abandon);
  ViStatus tryLock(Held& held, Owner owner, ViAccessMode type, const char* requestedKey,
                   std::string* accessKey);
  // One wait for a release; false when `deadline` passed first.
  bool waitForRelease(std::unique_lock<std::mutex>& lock, ViUInt32 timeoutMs,
                      std::chrono::steady_clock::time_point deadline);

  std::mutex mutex_;
  std::condition_variable released_;
  std::condition_variable waitersChanged_;
  std::size_t waiters_ = 0;
  std::map<std::string, Held> held_;
  std::uint64_t keys_ = 0;
};

}  // namespace benchfw::visa

#endif
