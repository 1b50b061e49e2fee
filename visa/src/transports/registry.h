// The transports this library serves, one row each. A row says which
// parsed resource names it serves, how to open one, what one resource is
// for the locks, what it can find on this machine and why it cannot be
// used when it cannot. Each protocol's folder defines its own row;
// registry.cpp lists them, and the rest of the library reaches a protocol
// only through its row.
#ifndef BENCHFW_VISA_TRANSPORTS_REGISTRY_H
#define BENCHFW_VISA_TRANSPORTS_REGISTRY_H

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/resource_find.h"
#include "core/resource_name.h"
#include "io/deadline.h"
#include "transports/transport.h"
#include "visa.h"

namespace benchfw::visa {

class MdnsBrowse;

// What viOpen asks of a transport beside the name.
struct OpenRequest {
  // VI_EXCLUSIVE_LOCK: also take the device's own lock where the protocol
  // has one (VXI-11 device_lock, HiSLIP AsyncLock, flock on a serial line,
  // the claimed USB interface).
  bool exclusive = false;
  // viOpen's openTimeout: how long that device lock may be waited for.
  ViUInt32 openTimeoutMs = 0;
};

// What one viFindRsrc asks the rows to look for. Every row looks at the
// same time, each on a thread of its own, so the slowest sets the call's
// length, not their sum.
struct FindRequest {
  // When the search ends: a row that listens on a network or scans a bus
  // returns by then with what it has found.
  Deadline deadline;
  // The caller's expression; null matches everything.
  const ResourcePattern* pattern = nullptr;
  // Whether a name beginning with `prefix` ("TCPIP", "GPIB") could match:
  // a row whose looking costs time (a broadcast, a bus scan) looks only then.
  bool mayMatch(std::string_view prefix) const {
    return !pattern || pattern->mayMatchPrefix(prefix);
  }
  // The call's one mDNS query, which the TCPIP rows share (mdns_browse.h):
  // there when a TCPIP name could match, started by the first row to ask.
  std::shared_ptr<MdnsBrowse> mdns;
};

struct TransportRow {
  // For people: "raw socket", "VXI-11"...
  const char* title;
  // The parsed names it serves.
  ResourceName::Kind kind;
  // Connects to the resource `name` and sets up a session's transport.
  ViStatus (*open)(const ResourceName& name, const OpenRequest& request,
                   std::unique_ptr<Transport>* out);
  // One key per resource however its name was spelled (case, defaults),
  // for the locks sessions of this process take on it.
  std::string (*lockKey)(const ResourceName& name);
  // Appends the resource names this transport can find now, in the order
  // viFindRsrc lists them, returning by request.deadline. Null: nothing to
  // look for (a resource is listed once a session is open to it).
  void (*enumerate)(const FindRequest& request, std::vector<std::string>* out);
  // Why nothing can be opened here now (an outside library missing), or
  // empty when the transport is usable. Null: always usable.
  std::string (*unavailable)();
  // The read-only interface attributes that come from the name
  // (VI_ATTR_TCPIP_ADDR...): VI_ERROR_NSUP_ATTR for any it does not have.
  // Called without the session's lock, also while it closes, so it reads
  // nothing but the name.
  ViStatus (*nameAttribute)(const ResourceName& name, ViAttr attr, void* out);
};

// Every row, in the order viFindRsrc lists what they find.
std::span<const TransportRow* const> transportRows();
// The row that serves `kind`; null for a class no transport here serves.
const TransportRow* transportFor(ResourceName::Kind kind);

}  // namespace benchfw::visa

#endif
