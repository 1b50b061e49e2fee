/*
 * Tracks each resource's locks: one exclusive owner with a nesting depth, or shared holders each
 * with their own count under one access key. Everything sits in a map guarded by one mutex, and a
 * resource's entry is erased once nobody holds it. lock checks its arguments, then waitForLock
 * retries tryLock, sleeping on a condition variable between tries. It stops when the lock is
 * granted, the deadline passes or the abandon flag is set; unlock, releaseAll and wakeWaiters wake
 * the sleepers. waiters_ counts sleepers so that awaitWaiters can block until enough are waiting.
 */
#include "core/resource_locks.h"

#include <cctype>
#include <chrono>
#include <string>

namespace benchfw::visa {

namespace {

// A shared lock's access key as viLock takes it: printable, and short
// enough for the caller's 256-byte buffer.
bool isValidKey(const char* key) {
  // At most 255 characters, so with its terminator the key fits 256 bytes; an empty key fails the
  // final check.
  std::size_t n = 0;
  for (; key[n] != '\0'; ++n) {
    if (n >= 255 || !std::isgraph(static_cast<unsigned char>(key[n]))) return false;
  }
  return n > 0;
}

}  // namespace

ViStatus ResourceLocks::tryLock(Held& held, Owner owner, ViAccessMode type,
                                const char* requestedKey, std::string* accessKey) {
  // An exclusive value of 0 means no session holds the exclusive lock.
  const bool othersExclusive = held.exclusive != 0 && held.exclusive != owner;
  if (type == VI_EXCLUSIVE_LOCK) {
    if (held.exclusive == owner) {
      ++held.exclusiveDepth;
      return VI_SUCCESS_NESTED_EXCLUSIVE;
    }
    // Free of every other session's lock, shared ones included.
    const bool othersShared =
        held.shared.size() > 1 || (held.shared.size() == 1 && !held.shared.count(owner));
    // A session holding the only shared lock may take the exclusive lock on top of it.
    if (othersExclusive || othersShared) return VI_ERROR_RSRC_LOCKED;
    held.exclusive = owner;
    held.exclusiveDepth = 1;
    return VI_SUCCESS;
  }
  if (auto mine = held.shared.find(owner); mine != held.shared.end()) {
    ++mine->second;
    *accessKey = held.sharedKey;
    return VI_SUCCESS_NESTED_SHARED;
  }
  if (othersExclusive) return VI_ERROR_RSRC_LOCKED;
  if (held.shared.empty()) {
    // The first shared holder fixes the key for all who join; with no requested key a counter
    // makes one, such as "benchfw-lock-1", then "benchfw-lock-2".
    held.sharedKey = requestedKey ? requestedKey : "benchfw-lock-" + std::to_string(++keys_);
  } else if (!requestedKey) {
    return VI_ERROR_RSRC_LOCKED;  // the holders' key is needed to join them
  }
  held.shared[owner] = 1;
  *accessKey = held.sharedKey;
  return VI_SUCCESS;
}

ViStatus ResourceLocks::lock(const std::string& resource, Owner owner, ViAccessMode type,
                             ViUInt32 timeoutMs, const char* requestedKey, std::string* accessKey,
                             const std::atomic<bool>* abandon) {
  if (type != VI_EXCLUSIVE_LOCK && type != VI_SHARED_LOCK) return VI_ERROR_INV_LOCK_TYPE;
  if (type == VI_EXCLUSIVE_LOCK) requestedKey = nullptr;  // an exclusive lock has no key
  if (requestedKey && !isValidKey(requestedKey)) return VI_ERROR_INV_ACCESS_KEY;
  std::unique_lock lock(mutex_);
  ViStatus st =
      waitForLock(lock, resource, owner, type, timeoutMs, requestedKey, accessKey, abandon);
  // waitForLock's held_[resource] creates an empty entry for an unheld resource; a failed attempt
  // must not leave it behind.
  auto it = held_.find(resource);
  if (it != held_.end() && it->second.exclusive == 0 && it->second.shared.empty()) held_.erase(it);
  return st;
}

ViStatus ResourceLocks::waitForLock(std::unique_lock<std::mutex>& lock, const std::string& resource,
                                    Owner owner, ViAccessMode type, ViUInt32 timeoutMs,
                                    const char* requestedKey, std::string* accessKey,
                                    const std::atomic<bool>* abandon) {
  {
    // A key that is not the shared lock's own can never get it.
    const Held& held = held_[resource];
    if (requestedKey && !held.shared.empty() && held.sharedKey != requestedKey) {
      return VI_ERROR_INV_ACCESS_KEY;
    }
  }
  // Computed once, so retries after spurious wakeups or lost races never extend the total wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Checked before every try, so a set flag aborts even when the lock happens to be free.
    if (abandon && *abandon) return VI_ERROR_ABORT;
    ViStatus st = tryLock(held_[resource], owner, type, requestedKey, accessKey);
    if (st != VI_ERROR_RSRC_LOCKED) return st;
    // VI_TMO_IMMEDIATE means exactly one try and no sleep.
    if (timeoutMs == VI_TMO_IMMEDIATE) return VI_ERROR_RSRC_LOCKED;
    // When the deadline passes, one last try catches a release made just before it; a lock still
    // held reports VI_ERROR_TMO rather than VI_ERROR_RSRC_LOCKED.
    if (!waitForRelease(lock, timeoutMs, deadline)) {
      if (abandon && *abandon) return VI_ERROR_ABORT;
      st = tryLock(held_[resource], owner, type, requestedKey, accessKey);
      return st == VI_ERROR_RSRC_LOCKED ? VI_ERROR_TMO : st;
    }
  }
}

bool ResourceLocks::waitForRelease(std::unique_lock<std::mutex>& lock, ViUInt32 timeoutMs,
                                   std::chrono::steady_clock::time_point deadline) {
  // Counted before sleeping and announced, so awaitWaiters sees this waiter.
  ++waiters_;
  waitersChanged_.notify_all();
  bool inTime = true;
  if (timeoutMs == VI_TMO_INFINITE) {
    released_.wait(lock);
  } else {
    inTime = released_.wait_until(lock, deadline) == std::cv_status::no_timeout;
  }
  --waiters_;
  return inTime;
}

// False when fewer than count waiters are asleep after bound.
bool ResourceLocks::awaitWaiters(std::size_t count, std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return waitersChanged_.wait_for(lock, bound, [&] { return waiters_ >= count; });
}

ViStatus ResourceLocks::unlock(const std::string& resource, Owner owner) {
  ViStatus st = VI_SUCCESS;
  {
    std::lock_guard lock(mutex_);
    auto it = held_.find(resource);
    if (it == held_.end()) return VI_ERROR_SESN_NLOCKED;
    Held& held = it->second;
    auto shared = held.shared.find(owner);
    // Drops one nesting level only; for example, two exclusive locks need two unlocks.
    if (held.exclusive == owner) {
      if (--held.exclusiveDepth == 0) held.exclusive = 0;
    } else if (shared != held.shared.end()) {
      if (--shared->second == 0) held.shared.erase(shared);
    } else {
      return VI_ERROR_SESN_NLOCKED;
    }
    // A nested status tells the caller it still holds a level: the first of those two unlocks
    // returns VI_SUCCESS_NESTED_EXCLUSIVE, the second VI_SUCCESS.
    if (held.exclusive == owner) {
      st = VI_SUCCESS_NESTED_EXCLUSIVE;
    } else if (held.shared.count(owner)) {
      st = VI_SUCCESS_NESTED_SHARED;
    }
    if (held.exclusive == 0 && held.shared.empty()) held_.erase(it);
  }
  released_.notify_all();
  return st;
}

// Drops every nesting level of both kinds at once, whatever the depth.
void ResourceLocks::releaseAll(const std::string& resource, Owner owner) {
  {
    std::lock_guard lock(mutex_);
    auto it = held_.find(resource);
    if (it == held_.end()) return;
    if (it->second.exclusive == owner) it->second.exclusive = 0;
    it->second.shared.erase(owner);
    if (it->second.exclusive == 0 && it->second.shared.empty()) held_.erase(it);
  }
  released_.notify_all();
}

// An exclusive holder shuts out every other session, shared holders included; shared locks shut
// out only sessions not among them.
bool ResourceLocks::mayAccess(const std::string& resource, Owner owner) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(resource);
  if (it == held_.end()) return true;
  const Held& held = it->second;
  if (held.exclusive != 0) return held.exclusive == owner;
  return held.shared.empty() || held.shared.count(owner) > 0;
}

ViAccessMode ResourceLocks::state(const std::string& resource) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(resource);
  if (it == held_.end()) return VI_NO_LOCK;
  if (it->second.exclusive != 0) return VI_EXCLUSIVE_LOCK;
  return it->second.shared.empty() ? VI_NO_LOCK : VI_SHARED_LOCK;
}

void ResourceLocks::wakeWaiters() {
  { std::lock_guard lock(mutex_); }  // a waiter between its check and its wait sees the flag
  released_.notify_all();
}

}  // namespace benchfw::visa
