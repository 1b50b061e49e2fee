// The C entry points. Each one turns any C++ exception into a status
// (nothing may unwind into a C caller), finds its session, and holds the
// session's lock for the whole call; except the few that read nothing a
// call changes, which answer while another thread's call holds the lock.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/config_file.h"
#include "core/handle_table.h"
#include "core/resource_find.h"
#include "core/resource_name.h"
#include "core/status_text.h"
#include "session/formatted_io.h"
#include "visa.h"

namespace {

using benchfw::visa::HandleTable;
using benchfw::visa::ResourceName;
using benchfw::visa::ResourcePattern;
using benchfw::visa::Session;

template <typename F>
ViStatus guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return VI_ERROR_ALLOC;
  } catch (...) {
    return VI_ERROR_SYSTEM_ERROR;
  }
}

template <typename F>
ViStatus withSession(ViSession vi, F&& body) noexcept {
  return guarded([&]() -> ViStatus {
    ViStatus st = VI_SUCCESS;
    auto session = HandleTable::instance().find(vi, &st);
    if (!session) return st;
    std::lock_guard lock(session->mutex());
    if (!session->isOpen()) return VI_ERROR_INV_OBJECT;  // closed while we waited
    return body(*session);
  });
}

// Calls that read nothing a call in progress may change (the attributes
// fixed at the open, the event answers): they do not wait for the session's
// lock, so they answer at once while another thread's call holds it. A
// client closing a session from another thread asks them first (pyvisa
// disables and discards events before viClose), and viClose is what cuts
// that call off.
template <typename F>
ViStatus withoutWaiting(ViSession vi, F&& body) noexcept {
  return guarded([&]() -> ViStatus {
    ViStatus st = VI_SUCCESS;
    auto session = HandleTable::instance().find(vi, &st);
    if (!session) return st;
    if (session->closing()) return VI_ERROR_INV_OBJECT;
    return body(*session);
  });
}

// Operations that reach the device or change the session: refused while
// another session holds a lock on the resource that this one lacks.
template <typename F>
ViStatus withAccess(ViSession vi, F&& body) noexcept {
  return withSession(vi, [&](Session& s) -> ViStatus {
    if (!HandleTable::instance().locks().mayAccess(s.resourceKey(), s.lockOwner())) {
      return VI_ERROR_RSRC_LOCKED;
    }
    return body(s);
  });
}

// A name into one of the caller's VI_FIND_BUFLEN buffers (names are at
// most 255 characters: the parser refuses longer ones).
void copyName(const std::string& name, ViChar* out) {
  if (!out) return;
  const std::size_t n = std::min<std::size_t>(name.size(), VI_FIND_BUFLEN - 1);
  std::memcpy(out, name.data(), n);
  out[n] = '\0';
}

// viParseRsrc and viParseRsrcEx: a resource manager's, or why not.
ViStatus checkManager(ViSession rm) {
  HandleTable::Kind kind{};
  if (!HandleTable::instance().kindOf(rm, &kind)) return VI_ERROR_INV_OBJECT;
  return kind == HandleTable::Kind::manager ? VI_SUCCESS : VI_ERROR_NSUP_OPER;
}

ViStatus parse(ViSession rm, ViConstRsrc text, ViUInt16* intfType, ViUInt16* intfNum,
               ResourceName* name) {
  if (ViStatus st = checkManager(rm); st != VI_SUCCESS) return st;
  const std::string resolved = benchfw::visa::resolveAlias(text);  // an alias: what it stands for
  if (ViStatus st = benchfw::visa::parseResourceName(text ? resolved.c_str() : nullptr, name);
      st != VI_SUCCESS) {
    return st;
  }
  if (intfType) *intfType = name->interfaceType;
  if (intfNum) *intfNum = static_cast<ViUInt16>(name->board);
  return VI_SUCCESS;
}

ViStatus findResources(ViSession rm, ViConstString expr, ViFindList* list, ViUInt32* retCount,
                       ViChar* desc) {
  if (ViStatus st = checkManager(rm); st != VI_SUCCESS) return st;
  if (!expr) return VI_ERROR_INV_EXPR;
  auto pattern = ResourcePattern::compile(expr);
  if (!pattern) return VI_ERROR_INV_EXPR;
  std::vector<std::string> found;
  // With the configured aliases' resources, matched by their aliases too.
  for (std::string& name :
       benchfw::visa::withAliasedResources(benchfw::visa::resourcesToFind(&*pattern))) {
    if (pattern->matches(name) || benchfw::visa::anAliasMatches(*pattern, name)) {
      found.push_back(std::move(name));
    }
  }
  if (found.empty()) return VI_ERROR_RSRC_NFOUND;
  const std::string first = found.front();
  const auto count = static_cast<ViUInt32>(found.size());
  if (ViStatus st = HandleTable::instance().makeFindList(rm, std::move(found), list);
      st != VI_SUCCESS) {
    return st;
  }
  if (retCount) *retCount = count;
  copyName(first, desc);
  return VI_SUCCESS;
}

// Answers a resource manager has: who made the library, and to which
// revision of the standard.
ViStatus managerAttribute(ViAttr attr, void* out) {
  if (!out) return VI_ERROR_INV_PARAMETER;
  if (attr == VI_ATTR_RSRC_MANF_NAME) {
    copyName(benchfw::visa::kManufacturerName, static_cast<ViChar*>(out));
  } else if (attr == VI_ATTR_RSRC_IMPL_VERSION) {
    std::memcpy(out, &benchfw::visa::kImplementationVersion, sizeof(ViUInt32));
  } else if (attr == VI_ATTR_RSRC_SPEC_VERSION) {
    std::memcpy(out, &benchfw::visa::kSpecificationVersion, sizeof(ViUInt32));
  } else {
    return VI_ERROR_NSUP_ATTR;
  }
  return VI_SUCCESS;
}

bool isKnownEvent(ViEventType event) {
  switch (event) {
    case VI_EVENT_IO_COMPLETION:
    case VI_EVENT_SERVICE_REQ:
    case VI_EVENT_CLEAR:
    case VI_EVENT_EXCEPTION:
    case 0xBFFF200A:  // trigger
    case 0x3FFF2012:  // GPIB controller in charge, talker, listener
    case 0x3FFF2013:
    case 0x3FFF2014:
    case 0x3FFF201D:  // VXI/VME system failure and reset, signal, interrupt
    case 0x3FFF201E:
    case 0x3FFF2020:
    case 0xBFFF2021:
    case 0x3FFF2022:  // PXI interrupt
    case 0x3FFF2036:  // TCP/IP connection
    case 0x3FFF2037:  // USB interrupt
      return true;
    default: return false;
  }
}

bool isValidMechanism(ViUInt16 mechanism) {
  return mechanism == VI_ALL_MECH ||
         (mechanism != 0 && !(mechanism & ~(VI_QUEUE | VI_HNDLR | VI_SUSPEND_HNDLR)));
}

// The three event calls on a session that never has an event enabled:
// their answer depends on nothing the session holds.
ViStatus eventCall(ViSession vi, ViEventType event, ViUInt16 mechanism, bool allowAll,
                   ViStatus answer) {
  return withoutWaiting(vi, [&](Session&) -> ViStatus {
    if (!(isKnownEvent(event) || (allowAll && event == VI_ALL_ENABLED_EVENTS))) {
      return VI_ERROR_INV_EVENT;
    }
    if (!isValidMechanism(mechanism)) return VI_ERROR_INV_MECH;
    return answer;
  });
}

// Attributes of the resource rather than of one session (the serial line's
// settings): a lock on the resource guards them. The rest (time-out,
// termination, buffers...) each session keeps for itself.
bool isSharedByTheResource(ViAttr attr) {
  switch (attr) {
    case VI_ATTR_ASRL_BAUD:
    case VI_ATTR_ASRL_DATA_BITS:
    case VI_ATTR_ASRL_PARITY:
    case VI_ATTR_ASRL_STOP_BITS:
    case VI_ATTR_ASRL_FLOW_CNTRL: return true;
    default: return false;
  }
}

// viFlush and viSetBuf masks: at most one action per buffer.
bool isValidFlushMask(ViUInt16 mask) {
  constexpr ViUInt16 kAll = VI_READ_BUF | VI_WRITE_BUF | VI_READ_BUF_DISCARD |
                            VI_WRITE_BUF_DISCARD | VI_IO_IN_BUF | VI_IO_OUT_BUF |
                            VI_IO_IN_BUF_DISCARD | VI_IO_OUT_BUF_DISCARD;
  auto both = [mask](ViUInt16 a, ViUInt16 b) { return (mask & a) && (mask & b); };
  return mask != 0 && !(mask & ~kAll) && !both(VI_READ_BUF, VI_READ_BUF_DISCARD) &&
         !both(VI_WRITE_BUF, VI_WRITE_BUF_DISCARD) && !both(VI_IO_IN_BUF, VI_IO_IN_BUF_DISCARD) &&
         !both(VI_IO_OUT_BUF, VI_IO_OUT_BUF_DISCARD);
}

ViStatus flush(Session& s, ViUInt16 mask) {
  if (!isValidFlushMask(mask)) return VI_ERROR_INV_MASK;
  ViStatus st = VI_SUCCESS;
  if (mask & VI_WRITE_BUF) st = s.flushWriteBuffer();
  if (mask & VI_WRITE_BUF_DISCARD) s.discardWriteBuffer();
  if (st == VI_SUCCESS && (mask & VI_READ_BUF)) st = s.flushReadBuffer(true);
  if (mask & VI_READ_BUF_DISCARD) s.discardReadBuffer();
  constexpr ViUInt16 kIo =
      VI_IO_IN_BUF | VI_IO_OUT_BUF | VI_IO_IN_BUF_DISCARD | VI_IO_OUT_BUF_DISCARD;
  if (st == VI_SUCCESS && (mask & kIo)) st = s.flushIo(mask & kIo);
  return st;
}

void setCount(ViUInt32* out, std::size_t n) {
  if (out) *out = static_cast<ViUInt32>(n);
}

// viRead, viWrite, viBufWrite: a buffer, a count, and the count done
// reported also when the transfer fails part-way.
template <typename Buffer, typename F>
ViStatus transfer(ViSession vi, Buffer buf, ViUInt32 count, ViUInt32* retCount, F&& body) noexcept {
  setCount(retCount, 0);
  return withAccess(vi, [&](Session& s) {
    if (!buf && count > 0) return VI_ERROR_INV_PARAMETER;
    std::size_t done = 0;
    ViStatus st = body(s, &done);
    setCount(retCount, done);
    return st;
  });
}

}  // namespace

// Built as a shared library, only these symbols are exported.
#pragma GCC visibility push(default)
extern "C" {

ViStatus viOpenDefaultRM(ViSession* rm) {
  return guarded([&] {
    // The configuration is read anew for each resource manager.
    if (ViStatus st = benchfw::visa::loadConfiguration(); st != VI_SUCCESS) return st;
    return HandleTable::instance().openResourceManager(rm);
  });
}

ViStatus viOpen(ViSession rm, ViConstRsrc name, ViAccessMode mode, ViUInt32 openTimeout,
                ViSession* vi) {
  if (vi) *vi = VI_NULL;
  return guarded([&] {
    const std::string resolved = benchfw::visa::resolveAlias(name);
    return HandleTable::instance().open(rm, name ? resolved.c_str() : nullptr, mode, openTimeout,
                                        vi);
  });
}

ViStatus viClose(ViObject object) {
  return guarded([&] { return HandleTable::instance().close(object); });
}

ViStatus viSetAttribute(ViObject vi, ViAttr attr, ViAttrState value) {
  auto set = [&](Session& s) { return s.setAttribute(attr, value); };
  ViStatus st = isSharedByTheResource(attr) ? withAccess(vi, set) : withSession(vi, set);
  return st == VI_ERROR_NSUP_OPER ? VI_ERROR_NSUP_ATTR : st;  // a resource manager, a find list
}

ViStatus viGetAttribute(ViObject vi, ViAttr attr, void* value) {
  auto fixed = [&](Session& s) -> ViStatus {
    if (attr != VI_ATTR_RSRC_LOCK_STATE || !value || s.lockOwner() == 0) {
      return s.getFixedAttribute(attr, value);
    }
    // The resource's lock, whichever session of this process holds it.
    const ViAccessMode state = HandleTable::instance().locks().state(s.resourceKey());
    std::memcpy(value, &state, sizeof state);
    return VI_SUCCESS;
  };
  ViStatus st = Session::isFixedAttribute(attr)
                    ? withoutWaiting(vi, fixed)
                    : withSession(vi, [&](Session& s) { return s.getAttribute(attr, value); });
  if (st != VI_ERROR_NSUP_OPER) return st;
  HandleTable::Kind kind{};
  if (HandleTable::instance().kindOf(vi, &kind) && kind == HandleTable::Kind::manager) {
    return guarded([&] { return managerAttribute(attr, value); });
  }
  return VI_ERROR_NSUP_ATTR;
}

ViStatus viReadSTB(ViSession vi, ViUInt16* stb) {
  return withAccess(
      vi, [&](Session& s) { return stb ? s.readStatusByte(stb) : VI_ERROR_INV_PARAMETER; });
}

ViStatus viClear(ViSession vi) {
  return withAccess(vi, [&](Session& s) { return s.clear(); });
}

ViStatus viVPrintf(ViSession vi, ViConstString format, va_list args) {
  return withAccess(vi, [&](Session& s) { return benchfw::visa::formattedWrite(s, format, args); });
}

ViStatus viPrintf(ViSession vi, ViConstString format, ...) {
  va_list args;
  va_start(args, format);
  ViStatus st = viVPrintf(vi, format, args);
  va_end(args);
  return st;
}

ViStatus viVScanf(ViSession vi, ViConstString format, va_list args) {
  return withAccess(vi, [&](Session& s) { return benchfw::visa::formattedRead(s, format, args); });
}

ViStatus viScanf(ViSession vi, ViConstString format, ...) {
  va_list args;
  va_start(args, format);
  ViStatus st = viVScanf(vi, format, args);
  va_end(args);
  return st;
}

ViStatus viBufWrite(ViSession vi, ViConstBuf buf, ViUInt32 count, ViUInt32* retCount) {
  return transfer(vi, buf, count, retCount, [&](Session& s, std::size_t* accepted) {
    ViStatus st = s.writeBytes(buf, count, false, accepted);
    return st != VI_SUCCESS ? st : s.afterFormattedWrite();
  });
}

ViStatus viFlush(ViSession vi, ViUInt16 mask) {
  return withAccess(vi, [&](Session& s) { return flush(s, mask); });
}

ViStatus viSetBuf(ViSession vi, ViUInt16 mask, ViUInt32 size) {
  return withAccess(vi, [&](Session& s) { return s.setBufferSize(mask, size); });
}

ViStatus viRead(ViSession vi, ViBuf buf, ViUInt32 count, ViUInt32* retCount) {
  return transfer(vi, buf, count, retCount,
                  [&](Session& s, std::size_t* got) { return s.rawRead(buf, count, got); });
}

ViStatus viWrite(ViSession vi, ViConstBuf buf, ViUInt32 count, ViUInt32* retCount) {
  return transfer(vi, buf, count, retCount,
                  [&](Session& s, std::size_t* sent) { return s.rawWrite(buf, count, sent); });
}

ViStatus viParseRsrc(ViSession rm, ViConstRsrc name, ViUInt16* intfType, ViUInt16* intfNum) {
  return guarded([&] {
    ResourceName parsed;
    return parse(rm, name, intfType, intfNum, &parsed);
  });
}

ViStatus viParseRsrcEx(ViSession rm, ViConstRsrc name, ViUInt16* intfType, ViUInt16* intfNum,
                       ViChar* rsrcClass, ViChar* expandedUnaliasedName, ViChar* aliasIfExists) {
  return guarded([&] {
    ResourceName parsed;
    ViStatus st = parse(rm, name, intfType, intfNum, &parsed);
    if (st != VI_SUCCESS) return st;
    copyName(parsed.resourceClass, rsrcClass);
    copyName(parsed.expanded, expandedUnaliasedName);
    const bool given = name && benchfw::visa::resolveAlias(name) != name;
    copyName(given ? std::string(name) : benchfw::visa::aliasOf(parsed.expanded), aliasIfExists);
    return VI_SUCCESS;
  });
}

ViStatus viFindRsrc(ViSession rm, ViConstString expr, ViFindList* list, ViUInt32* retCount,
                    ViChar* desc) {
  if (list) *list = VI_NULL;
  if (retCount) *retCount = 0;
  if (desc) *desc = '\0';
  return guarded([&] { return findResources(rm, expr, list, retCount, desc); });
}

ViStatus viFindNext(ViFindList list, ViChar* desc) {
  if (desc) *desc = '\0';
  return guarded([&] {
    std::string name;
    ViStatus st = HandleTable::instance().findNext(list, &name);
    if (st == VI_SUCCESS) copyName(name, desc);
    return st;
  });
}

ViStatus viStatusDesc(ViObject vi, ViStatus status, ViChar* desc) {
  return guarded([&]() -> ViStatus {
    HandleTable::Kind kind{};
    if (!HandleTable::instance().kindOf(vi, &kind)) return VI_ERROR_INV_OBJECT;
    if (!desc) return VI_ERROR_INV_PARAMETER;
    if (const char* text = benchfw::visa::statusText(status)) {
      copyName(text, desc);
      return VI_SUCCESS;
    }
    std::snprintf(desc, VI_FIND_BUFLEN, "Unknown status 0x%08X.", static_cast<unsigned>(status));
    return VI_WARN_UNKNOWN_STATUS;
  });
}

ViStatus viLock(ViSession vi, ViAccessMode lockType, ViUInt32 timeout, ViConstString requestedKey,
                ViChar* accessKey) {
  return withSession(vi, [&](Session& s) -> ViStatus {
    if (lockType == VI_SHARED_LOCK && !accessKey) return VI_ERROR_INV_PARAMETER;
    std::string key;
    ViStatus st = HandleTable::instance().locks().lock(s.resourceKey(), s.lockOwner(), lockType,
                                                       timeout, requestedKey, &key, &s.closing());
    if (st >= VI_SUCCESS && lockType == VI_SHARED_LOCK) copyName(key, accessKey);
    return st;
  });
}

ViStatus viUnlock(ViSession vi) {
  return withSession(vi, [&](Session& s) {
    return HandleTable::instance().locks().unlock(s.resourceKey(), s.lockOwner());
  });
}

ViStatus viEnableEvent(ViSession vi, ViEventType eventType, ViUInt16 mechanism, ViEventFilter) {
  // No event is ever raised here: every type is one the session does not support.
  return eventCall(vi, eventType, mechanism, false, VI_ERROR_INV_EVENT);
}

ViStatus viDisableEvent(ViSession vi, ViEventType eventType, ViUInt16 mechanism) {
  return eventCall(vi, eventType, mechanism, true, VI_SUCCESS_EVENT_DIS);
}

ViStatus viDiscardEvents(ViSession vi, ViEventType eventType, ViUInt16 mechanism) {
  return eventCall(vi, eventType, mechanism, true, VI_SUCCESS_QUEUE_EMPTY);
}

}  // extern "C"
#pragma GCC visibility pop
