#include "core/handle_table.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transports/registry.h"
#include "transports/transport.h"

namespace benchfw::visa {

HandleTable& HandleTable::instance() {
  // Never destroyed: another thread may still be inside a VISA call while
  // the process exits, and the kernel closes what is left.
  static HandleTable* table = new HandleTable;
  return *table;
}

ViSession HandleTable::insertLocked(Entry entry) {
  ViSession handle = next_;
  while (handle == VI_NULL || entries_.count(handle)) ++handle;
  next_ = handle + 1;
  entries_.emplace(handle, std::move(entry));
  return handle;
}

ViStatus HandleTable::openResourceManager(ViSession* rm) {
  if (!rm) return VI_ERROR_INV_PARAMETER;
  Entry entry;
  entry.closed = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  *rm = insertLocked(std::move(entry));
  return VI_SUCCESS;
}

ViStatus HandleTable::open(ViSession rm, const char* text, ViAccessMode mode,
                           ViUInt32 openTimeoutMs, ViSession* vi) {
  if (!vi) return VI_ERROR_INV_PARAMETER;
  *vi = VI_NULL;
  ResourceLocks::Owner owner = 0;
  std::shared_ptr<const std::atomic<bool>> managerClosed;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rm);
    if (it == entries_.end()) return VI_ERROR_INV_OBJECT;
    if (it->second.kind != Kind::manager) return VI_ERROR_NSUP_OPER;
    owner = nextOwner_++;
    managerClosed = it->second.closed;
  }
  // Shared locks are not taken at open: viLock gives them.
  if (mode & ~(VI_EXCLUSIVE_LOCK | VI_LOAD_CONFIG)) return VI_ERROR_INV_ACC_MODE;
  ResourceName name;
  if (ViStatus st = parseResourceName(text, &name); st != VI_SUCCESS) return st;
  // A class no transport here serves (VXI, PXI, GPIB INTFC, USB RAW...):
  // not a device that is absent for now but one this library can never
  // open, which a caller retrying until the device appears must be told.
  const TransportRow* row = transportFor(name.kind);
  if (!row) return VI_ERROR_NSUP_OPER;

  const bool exclusive = (mode & VI_EXCLUSIVE_LOCK) != 0;
  const std::string key = row->lockKey(name);
  if (exclusive) {
    // The open timeout bounds this wait only; the connect has its own bound.
    // Closing the resource manager ends it, VI_TMO_INFINITE included.
    std::string unused;
    const ViStatus locked = locks_.lock(key, owner, VI_EXCLUSIVE_LOCK, openTimeoutMs, nullptr,
                                        &unused, managerClosed.get());
    if (locked == VI_ERROR_ABORT) return VI_ERROR_ABORT;
    if (locked < VI_SUCCESS) return VI_ERROR_RSRC_LOCKED;
  }
  Entry entry;
  entry.kind = Kind::session;
  entry.parent = rm;
  std::unique_ptr<Transport> transport;
  ViStatus st = VI_ERROR_SYSTEM_ERROR;
  try {
    st = row->open(name, OpenRequest{exclusive, openTimeoutMs}, &transport);
    if (st >= VI_SUCCESS) {
      entry.session = std::make_shared<Session>(std::move(transport), std::move(name),
                                                exclusive ? VI_EXCLUSIVE_LOCK : VI_NO_LOCK);
      entry.session->setLockIdentity(owner, key);
    }
  } catch (...) {
    locks_.releaseAll(key, owner);
    throw;
  }
  if (st < VI_SUCCESS) {
    locks_.releaseAll(key, owner);
    return st;
  }

  std::unique_lock lock(mutex_);
  if (!entries_.count(rm)) {
    // The resource manager was closed while this open was connecting.
    lock.unlock();
    closeEntry(entry);
    return VI_ERROR_INV_OBJECT;
  }
  *vi = insertLocked(std::move(entry));
  return st;
}

ViStatus HandleTable::closeEntry(Entry& entry) {
  ViStatus st = VI_SUCCESS;
  if (entry.session) {
    {
      std::lock_guard io(entry.session->mutex());  // a call cut off returns first
      st = entry.session->close();
    }
    locks_.releaseAll(entry.session->resourceKey(), entry.session->lockOwner());
  }
  return st;
}

ViStatus HandleTable::close(ViObject object) {
  if (object == VI_NULL) return VI_WARN_NULL_OBJECT;
  std::vector<Entry> closing;
  Kind kind = Kind::manager;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(object);
    if (it == entries_.end()) return VI_ERROR_INV_OBJECT;
    kind = it->second.kind;
    closing.push_back(std::move(it->second));
    entries_.erase(it);
    // A resource manager takes every session and find list opened through it along.
    for (auto child = entries_.begin(); kind == Kind::manager && child != entries_.end();) {
      if (child->second.parent == object) {
        closing.push_back(std::move(child->second));
        child = entries_.erase(child);
      } else {
        ++child;
      }
    }
  }
  // Torn down outside the table lock. Calls in progress on any of them are
  // cut off first, all at once, so that no session waits for a call's
  // timeout, nor for another session's teardown; a viLock waiting for a
  // lock is among them, and so is an exclusive viOpen through a manager
  // being closed.
  for (Entry& entry : closing) {
    if (entry.session) entry.session->beginClose();
    if (entry.closed) *entry.closed = true;
  }
  locks_.wakeWaiters();
  ViStatus st = VI_SUCCESS;
  for (Entry& entry : closing) {
    ViStatus closed = closeEntry(entry);
    if (kind == Kind::session) st = closed;
  }
  return st;
}

std::shared_ptr<Session> HandleTable::find(ViObject object, ViStatus* status) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(object);
  if (it == entries_.end()) {
    *status = VI_ERROR_INV_OBJECT;
    return nullptr;
  }
  if (!it->second.session) {
    *status = VI_ERROR_NSUP_OPER;
    return nullptr;
  }
  *status = VI_SUCCESS;
  return it->second.session;
}

bool HandleTable::kindOf(ViObject object, Kind* kind) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(object);
  if (it == entries_.end()) return false;
  *kind = it->second.kind;
  return true;
}

ViStatus HandleTable::makeFindList(ViSession rm, std::vector<std::string> names, ViFindList* list) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(rm);
  if (it == entries_.end()) return VI_ERROR_INV_OBJECT;
  if (it->second.kind != Kind::manager) return VI_ERROR_NSUP_OPER;
  if (!list) return VI_SUCCESS;
  Entry entry;
  entry.kind = Kind::findList;
  entry.parent = rm;
  entry.found = std::move(names);
  entry.next = 1;  // the first is the caller's already
  *list = insertLocked(std::move(entry));
  return VI_SUCCESS;
}

ViStatus HandleTable::findNext(ViFindList list, std::string* name) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(list);
  if (it == entries_.end()) return VI_ERROR_INV_OBJECT;
  if (it->second.kind != Kind::findList) return VI_ERROR_NSUP_OPER;
  Entry& entry = it->second;
  if (entry.next >= entry.found.size()) return VI_ERROR_RSRC_NFOUND;
  *name = entry.found[entry.next++];
  return VI_SUCCESS;
}

std::vector<std::string> HandleTable::openResources() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [handle, entry] : entries_) {
    if (entry.session) names.push_back(entry.session->name().expanded);
  }
  return names;
}

}  // namespace benchfw::visa
