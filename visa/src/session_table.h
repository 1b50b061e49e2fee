// The process's VISA objects: resource manager sessions, the instrument
// sessions opened through them, and the exclusive locks those hold.
// Handles are non-zero 32-bit values counted upwards, so a closed handle
// is not handed out again until the counter wraps (2^32 opens later) and a
// stale viClose cannot hit a newer session.
#ifndef BENCHFW_VISA_SESSION_TABLE_H
#define BENCHFW_VISA_SESSION_TABLE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "session.h"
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
  ViStatus waitForLock(std::unique_lock<std::mutex>& lock, const std::string& resource,
                       Owner owner, ViAccessMode type, ViUInt32 timeoutMs,
                       const char* requestedKey, std::string* accessKey,
                       const std::atomic<bool>* abandon);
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

class SessionTable {
 public:
  static SessionTable& instance();

  ViStatus openResourceManager(ViSession* rm);
  ViStatus open(ViSession rm, const char* name, ViAccessMode mode, ViUInt32 openTimeoutMs,
                ViSession* vi);
  ViStatus close(ViObject object);

  // The live instrument session behind a handle. *status says why not:
  // VI_ERROR_INV_OBJECT for a dead handle, VI_ERROR_NSUP_OPER for a
  // resource manager session or a find list.
  std::shared_ptr<Session> find(ViObject object, ViStatus* status);

  enum class Kind { manager, session, findList };
  // What a live handle is; false for a dead one.
  bool kindOf(ViObject object, Kind* kind);

  // viFindRsrc: the resources matching `names` (already matched) become a
  // find list of `rm` holding all but the first, which the caller reports.
  // *list is VI_NULL when `list` is null (the caller wants no list).
  ViStatus makeFindList(ViSession rm, std::vector<std::string> names, ViFindList* list);
  // viFindNext: the next name, VI_ERROR_RSRC_NFOUND when none is left.
  ViStatus findNext(ViFindList list, std::string* name);
  // Expanded names of the resources this process has sessions open to.
  std::vector<std::string> openResources();

  ResourceLocks& locks() { return locks_; }

 private:
  struct Entry {
    Kind kind = Kind::manager;
    ViSession parent = VI_NULL;        // VI_NULL for a resource manager
    // A resource manager's: set when it closes, which ends the lock waits
    // of the exclusive opens in progress through it.
    std::shared_ptr<std::atomic<bool>> closed;
    std::shared_ptr<Session> session;  // an instrument session's
    std::vector<std::string> found;    // a find list's names not yet handed out
    std::size_t next = 0;
  };

  ViSession insertLocked(Entry entry);
  ViStatus closeEntry(Entry& entry);

  std::mutex mutex_;
  std::map<ViSession, Entry> entries_;
  ViSession next_ = 1;
  ResourceLocks::Owner nextOwner_ = 1;
  ResourceLocks locks_;
};

}  // namespace benchfw::visa

#endif
