// The process's VISA objects: resource manager sessions, the instrument
// sessions opened through them, and their find lists; the locks those
// sessions hold are in resource_locks.h.
// Handles are non-zero 32-bit values counted upwards, so a closed handle
// is not handed out again until the counter wraps (2^32 opens later) and a
// stale viClose cannot hit a newer session.
#ifndef BENCHFW_VISA_CORE_HANDLE_TABLE_H
#define BENCHFW_VISA_CORE_HANDLE_TABLE_H

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/resource_locks.h"
#include "session/session.h"
#include "visa.h"

namespace benchfw::visa {

class HandleTable {
 public:
  static HandleTable& instance();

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
    ViSession parent = VI_NULL;  // VI_NULL for a resource manager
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
