#include "session_table.h"

#include <cctype>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport.h"

namespace benchfw::visa {
namespace {

// One key per resource however its name was spelled: keywords and host
// are case-insensitive. (Different names for one host, such as a name and
// its address, still count as different resources.)
std::string lowerCase(std::string_view text) {
  std::string out;
  for (char c : text) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string lockKeyFor(const ResourceName& name) {
  if (name.kind == ResourceName::Kind::usbtmc) {
    // Ids as numbers (0x0957 and 2391 are one vendor); the serial as the
    // device reports it.
    return "usb|" + std::to_string(name.usbVendor) + "|" + std::to_string(name.usbProduct) + "|" +
           name.usbSerial + "|" + std::to_string(name.usbInterface);
  }
  const std::string host = lowerCase(name.host);
  if (name.kind == ResourceName::Kind::socket) {
    return "socket|" + host + "|" + std::to_string(name.port);
  }
  if (name.kind == ResourceName::Kind::serial) return "asrl|" + name.serialDevice;
  if (name.kind == ResourceName::Kind::hislip) {
    // The sub-address without the port, which is keyed on its own.
    return "hislip|" + host + "|" + std::to_string(name.port) + "|" + lowerCase(hislipSubAddress(name));
  }
  if (name.kind == ResourceName::Kind::gpib) {
    return "gpib|" + std::to_string(name.board) + "|" + std::to_string(name.primaryAddress) + "|" +
           (name.secondaryAddress ? std::to_string(*name.secondaryAddress) : "-");
  }
  return "instr|" + host + "|" + lowerCase(name.device);
}

ViStatus openTransport(const ResourceName& name, bool exclusive, ViUInt32 openTimeoutMs,
                       std::unique_ptr<Transport>* out) {
  switch (name.kind) {
    case ResourceName::Kind::socket:
      return openSocketTransport(name, openTimeoutMs, out);
    case ResourceName::Kind::vxi11:
      return openVxi11Transport(name, exclusive, openTimeoutMs, out);
    case ResourceName::Kind::hislip:
      return openHislipTransport(name, exclusive, openTimeoutMs, out);
    case ResourceName::Kind::gpib:
      return openGpibTransport(name, out);
    case ResourceName::Kind::usbtmc:
      return openUsbtmcTransport(name, exclusive, out);
    case ResourceName::Kind::serial:
      return openSerialTransport(name, exclusive, out);
    default:
      return VI_ERROR_NSUP_OPER;  // VXI, PXI...: not served here
  }
}

}  // namespace

// ---- ResourceLocks -----------------------------------------------------------

namespace {

// A shared lock's access key as viLock takes it: printable, and short
// enough for the caller's 256-byte buffer.
bool isValidKey(const char* key) {
  std::size_t n = 0;
  for (; key[n] != '\0'; ++n) {
    if (n >= 255 || !std::isgraph(static_cast<unsigned char>(key[n]))) return false;
  }
  return n > 0;
}

}  // namespace

ViStatus ResourceLocks::tryLock(Held& held, Owner owner, ViAccessMode type,
                                const char* requestedKey, std::string* accessKey) {
  const bool othersExclusive = held.exclusive != 0 && held.exclusive != owner;
  if (type == VI_EXCLUSIVE_LOCK) {
    if (held.exclusive == owner) {
      ++held.exclusiveDepth;
      return VI_SUCCESS_NESTED_EXCLUSIVE;
    }
    // Free of every other session's lock, shared ones included.
    const bool othersShared =
        held.shared.size() > 1 || (held.shared.size() == 1 && !held.shared.count(owner));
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
    held.sharedKey = requestedKey ? requestedKey : "benchfw-lock-" + std::to_string(++keys_);
  } else if (!requestedKey) {
    return VI_ERROR_RSRC_LOCKED;  // the holders' key is needed to join them
  }
  held.shared[owner] = 1;
  *accessKey = held.sharedKey;
  return VI_SUCCESS;
}

ViStatus ResourceLocks::lock(const std::string& resource, Owner owner, ViAccessMode type,
                             ViUInt32 timeoutMs, const char* requestedKey,
                             std::string* accessKey, const std::atomic<bool>* abandon) {
  if (type != VI_EXCLUSIVE_LOCK && type != VI_SHARED_LOCK) return VI_ERROR_INV_LOCK_TYPE;
  if (type == VI_EXCLUSIVE_LOCK) requestedKey = nullptr;  // an exclusive lock has no key
  if (requestedKey && !isValidKey(requestedKey)) return VI_ERROR_INV_ACCESS_KEY;
  std::unique_lock lock(mutex_);
  ViStatus st = waitForLock(lock, resource, owner, type, timeoutMs, requestedKey, accessKey, abandon);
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (abandon && *abandon) return VI_ERROR_ABORT;
    ViStatus st = tryLock(held_[resource], owner, type, requestedKey, accessKey);
    if (st != VI_ERROR_RSRC_LOCKED) return st;
    if (timeoutMs == VI_TMO_IMMEDIATE) return VI_ERROR_RSRC_LOCKED;
    if (!waitForRelease(lock, timeoutMs, deadline)) {
      if (abandon && *abandon) return VI_ERROR_ABORT;
      st = tryLock(held_[resource], owner, type, requestedKey, accessKey);
      return st == VI_ERROR_RSRC_LOCKED ? VI_ERROR_TMO : st;
    }
  }
}

bool ResourceLocks::waitForRelease(std::unique_lock<std::mutex>& lock, ViUInt32 timeoutMs,
                                   std::chrono::steady_clock::time_point deadline) {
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
    if (held.exclusive == owner) {
      if (--held.exclusiveDepth == 0) held.exclusive = 0;
    } else if (shared != held.shared.end()) {
      if (--shared->second == 0) held.shared.erase(shared);
    } else {
      return VI_ERROR_SESN_NLOCKED;
    }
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

// ---- SessionTable ------------------------------------------------------------

SessionTable& SessionTable::instance() {
  // Never destroyed: another thread may still be inside a VISA call while
  // the process exits, and the kernel closes what is left.
  static SessionTable* table = new SessionTable;
  return *table;
}

ViSession SessionTable::insertLocked(Entry entry) {
  ViSession handle = next_;
  while (handle == VI_NULL || entries_.count(handle)) ++handle;
  next_ = handle + 1;
  entries_.emplace(handle, std::move(entry));
  return handle;
}

ViStatus SessionTable::openResourceManager(ViSession* rm) {
  if (!rm) return VI_ERROR_INV_PARAMETER;
  Entry entry;
  entry.closed = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  *rm = insertLocked(std::move(entry));
  return VI_SUCCESS;
}

ViStatus SessionTable::open(ViSession rm, const char* text, ViAccessMode mode,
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
  if (name.kind == ResourceName::Kind::otherInterface) {
    return VI_ERROR_NSUP_OPER;
  }

  const bool exclusive = (mode & VI_EXCLUSIVE_LOCK) != 0;
  const std::string key = lockKeyFor(name);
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
    st = openTransport(name, exclusive, openTimeoutMs, &transport);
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

ViStatus SessionTable::closeEntry(Entry& entry) {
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

ViStatus SessionTable::close(ViObject object) {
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

std::shared_ptr<Session> SessionTable::find(ViObject object, ViStatus* status) {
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

bool SessionTable::kindOf(ViObject object, Kind* kind) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(object);
  if (it == entries_.end()) return false;
  *kind = it->second.kind;
  return true;
}

ViStatus SessionTable::makeFindList(ViSession rm, std::vector<std::string> names,
                                    ViFindList* list) {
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

ViStatus SessionTable::findNext(ViFindList list, std::string* name) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(list);
  if (it == entries_.end()) return VI_ERROR_INV_OBJECT;
  if (it->second.kind != Kind::findList) return VI_ERROR_NSUP_OPER;
  Entry& entry = it->second;
  if (entry.next >= entry.found.size()) return VI_ERROR_RSRC_NFOUND;
  *name = entry.found[entry.next++];
  return VI_SUCCESS;
}

std::vector<std::string> SessionTable::openResources() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [handle, entry] : entries_) {
    if (entry.session) names.push_back(entry.session->name().expanded);
  }
  return names;
}

}  // namespace benchfw::visa
