/*
 * Turns each RPC call record of one connection into its reply. handle() decodes the call header
 * and routes it to the portmapper or the VXI-11 core procedures, whichever port the call came in
 * on. Each core procedure first gets an accepted header, and its own results follow in the same
 * writer. The links_ map holds this connection's links, each with its own polled Session. The
 * device lock lives in the Instrument, keyed by the Link's address. Long waits run in kWaitSlice
 * steps and check abandon_ between them. The reply's send and dropAfter fields tell the server
 * whether to answer and whether to close.
 */
#include "sim/fronts/vxi11/vxi11_calls.h"

#include <strings.h>
#include <algorithm>
#include <chrono>

#include "sim/core/dialogue_log.h"
#include "sim/core/polled_read.h"
#include "wire/portmap.h"
#include "wire/rpc/message.h"

namespace benchfw::sim {
namespace {

namespace vxi = wire::rpc::vxi11;
namespace pm = wire::rpc::portmap;
using std::chrono::milliseconds;

// The most one device_read hands back; the client calls again for more.
constexpr std::uint32_t kMaxReadChunk = 1u << 20;
// Long waits (a client's io_timeout or lock_timeout may be minutes) look at
// the connection's fate this often.
constexpr milliseconds kWaitSlice{10};
// Links one connection may hold: each has its own input and output queue.
constexpr std::size_t kMaxLinks = 32;

// Writes an accepted SUCCESS header; the caller appends the procedure's results after it in the
// same writer.
void accept(Vxi11Reply* reply, std::uint32_t xid) {
  wire::rpc::putAcceptedReply(reply->head.xdr(), xid, wire::rpc::AcceptStat::success);
}

}  // namespace

// abandon is held by reference, so the flag must outlive this object.
Vxi11Calls::Vxi11Calls(Vxi11Shared& shared, std::string connectionName,
                       const std::atomic<bool>& abandon)
    : shared_(shared),
      instrument_(shared.instrument),
      name_(std::move(connectionName)),
      abandon_(abandon) {}

// Gives back any lock a link still holds, so that links on other connections are not kept waiting
// once this connection ends.
Vxi11Calls::~Vxi11Calls() {
  for (auto& [lid, link] : links_) releaseLink(*link);
}

void Vxi11Calls::releaseLink(Link& link) { instrument_.deviceLock().unlock(&link); }

void Vxi11Calls::logLine(std::int32_t lid, const std::string& text) {
  instrument_.log().line(name_ + "/lid" + std::to_string(lid), text);
}

// The server calls this when the socket is quiet, to keep a connection busy while a response is
// still being produced.
bool Vxi11Calls::responsePending() const {
  return std::any_of(links_.begin(), links_.end(),
                     [](const auto& entry) { return entry.second->session->responsePending(); });
}

Vxi11Calls::Link* Vxi11Calls::find(std::int32_t lid) {
  const auto it = links_.find(lid);
  return it == links_.end() ? nullptr : it->second.get();
}

void Vxi11Calls::handle(std::span<const std::uint8_t> record, Vxi11Reply* reply) {
  wire::rpc::XdrReader in(record);
  wire::rpc::CallHeader call;
  // Without a decodable header there is no xid to answer with, so nothing is sent and the
  // connection is closed.
  if (!wire::rpc::getCallHeader(in, &call)) {
    // Not an RPC call at all: the stream is out of step.
    reply->send = false;
    reply->dropAfter = true;
    return;
  }
  if (call.rpcVersion != wire::rpc::kRpcVersion) {
    wire::rpc::putRpcVersionMismatch(reply->head.xdr(), call.xid);
    return;
  }
  if (call.program == pm::kProgram) return portmap(call, in, reply);
  if (call.program == vxi::kCoreProgram) return core(call, in, reply);
  wire::rpc::putAcceptedReply(reply->head.xdr(), call.xid, wire::rpc::AcceptStat::progUnavail);
}

void Vxi11Calls::portmap(const wire::rpc::CallHeader& call, wire::rpc::XdrReader& in,
                         Vxi11Reply* reply) {
  wire::rpc::XdrWriter& out = reply->head.xdr();
  if (call.version != pm::kVersion)
    return wire::rpc::putAcceptedReply(out, call.xid, wire::rpc::AcceptStat::progMismatch,
                                       pm::kVersion, pm::kVersion);
  if (call.procedure == pm::kProcNull) return accept(reply, call.xid);
  if (call.procedure != pm::kProcGetPort)
    return wire::rpc::putAcceptedReply(out, call.xid, wire::rpc::AcceptStat::procUnavail);
  pm::Mapping m;
  if (!pm::getMapping(in, &m))
    return wire::rpc::putAcceptedReply(out, call.xid, wire::rpc::AcceptStat::garbageArgs);
  // Only the core program and version over TCP map to a port; any other mapping gets 0. corePort
  // is atomic because it is set after bind while connections may already read it.
  const bool ours = m.program == vxi::kCoreProgram && m.version == vxi::kCoreVersion &&
                    m.protocol == pm::kProtTcp;
  accept(reply, call.xid);
  out.putU32(ours ? shared_.corePort.load() : 0);
}

void Vxi11Calls::core(const wire::rpc::CallHeader& call, wire::rpc::XdrReader& in,
                      Vxi11Reply* reply) {
  wire::rpc::XdrWriter& out = reply->head.xdr();
  if (call.version != vxi::kCoreVersion)
    return wire::rpc::putAcceptedReply(out, call.xid, wire::rpc::AcceptStat::progMismatch,
                                       vxi::kCoreVersion, vxi::kCoreVersion);
  // The results are written behind an accepted header; a call whose
  // arguments do not decode gets its reply rewritten as GARBAGE_ARGS.
  accept(reply, call.xid);
  bool decoded = true;
  switch (call.procedure) {
    case 0: break;  // NULL
    case vxi::kCreateLink: decoded = createLink(in, out); break;
    case vxi::kDeviceWrite: decoded = deviceWrite(in, reply); break;
    case vxi::kDeviceRead: decoded = deviceRead(in, reply); break;
    case vxi::kDeviceReadStb:
    case vxi::kDeviceTrigger:
    case vxi::kDeviceClear:
    case vxi::kDeviceRemote:
    case vxi::kDeviceLocal: decoded = generic(call.procedure, in, reply); break;
    case vxi::kDeviceLock: decoded = deviceLock(in, out); break;
    case vxi::kDeviceUnlock:
    case vxi::kDestroyLink: decoded = linkOnly(call.procedure, in, out); break;
    // Service requests, interrupt channels and gateway commands are not
    // part of this instrument.
    case vxi::kDeviceEnableSrq:
    case vxi::kCreateIntrChan:
    case vxi::kDestroyIntrChan: out.putI32(vxi::kOperationNotSupported); break;
    // DOCMD's reply also has a data_out opaque; here it is the 4-byte length 0.
    case vxi::kDeviceDocmd:
      out.putI32(vxi::kOperationNotSupported);
      out.putU32(0);  // empty data_out
      break;
    default:
      reply->head.clear();
      wire::rpc::putAcceptedReply(reply->head.xdr(), call.xid, wire::rpc::AcceptStat::procUnavail);
      return;
  }
  // Every reply field is reset, so a failed decode always produces a plain GARBAGE_ARGS answer
  // that keeps the connection open.
  if (!decoded) {
    reply->head.clear();
    reply->bulk = {};
    reply->send = true;
    reply->dropAfter = false;
    wire::rpc::putAcceptedReply(reply->head.xdr(), call.xid, wire::rpc::AcceptStat::garbageArgs);
  }
}

// One instrument behind this server, by its own name "inst0" or as a
// LAN/GPIB gateway names the device at its GPIB address: "gpib0,17".
bool Vxi11Calls::namesThisInstrument(const std::string& device) const {
  // Both names are compared without regard to case. For example, with GPIB address 17, both
  // "INST0" and "GPIB0,17" name this instrument.
  const std::string gatewayName = "gpib0," + std::to_string(instrument_.config().gpibAddress);
  return strcasecmp(device.c_str(), "inst0") == 0 ||
         strcasecmp(device.c_str(), gatewayName.c_str()) == 0;
}

bool Vxi11Calls::createLink(wire::rpc::XdrReader& in, wire::rpc::XdrWriter& out) {
  vxi::CreateLinkParms parms;
  if (!vxi::getCreateLinkParms(in, &parms)) return false;
  vxi::CreateLinkResp resp;
  resp.maxRecvSize = shared_.maxRecvSize;
  // A refusal still returns true: the arguments decoded, so the error goes in the response and not
  // as GARBAGE_ARGS.
  if (!namesThisInstrument(parms.device) || !instrument_.isUp()) {
    // The name is the client's bytes: quoted, so it cannot forge a log line.
    logLine(0, "create_link refused: device=" + DialogueLog::quote(parms.device) +
                   (instrument_.isUp() ? " unknown" : " (instrument down)"));
    resp.error = vxi::kDeviceNotAccessible;
    vxi::putCreateLinkResp(out, resp);
    return true;
  }
  if (links_.size() >= kMaxLinks) {
    logLine(0, "create_link refused: " + std::to_string(kMaxLinks) + " links on this connection");
    resp.error = vxi::kOutOfResources;
    vxi::putCreateLinkResp(out, resp);
    return true;
  }
  auto link = std::make_unique<Link>();
  // Link ids come from a counter shared by every connection of the service, starting at 1. An id
  // taken here stays used even if the lock below fails.
  link->lid = shared_.nextLid.fetch_add(1);
  // deviceWrite compares this with the instrument's current generation, to tell a restart from a
  // fault that cut the connection.
  link->generation = instrument_.generation();
  // On failure the link has not been stored, so it is freed on return and holds no lock.
  if (parms.lockDevice && !takeLock(*link, parms.lockTimeout, true)) {
    logLine(link->lid, "create_link refused: device locked by another link");
    resp.error = vxi::kDeviceLocked;
    vxi::putCreateLinkResp(out, resp);
    return true;
  }
  // Polled mode: device_read fetches responses through readPolled instead of having them pushed.
  link->session = std::make_unique<Session>(instrument_, name_ + "/lid" + std::to_string(link->lid),
                                            ResponseMode::polled);
  resp.lid = link->lid;
  logLine(link->lid, "create_link device=" + DialogueLog::quote(parms.device) +
                         (parms.lockDevice ? " locked" : ""));
  links_.emplace(link->lid, std::move(link));
  vxi::putCreateLinkResp(out, resp);
  return true;
}

std::int32_t Vxi11Calls::lockCheck(Link& link, std::int32_t flags, std::uint32_t lockTimeoutMs) {
  // No wait when the lock is free or this link already holds it.
  if (!instrument_.deviceLock().lockedByOther(&link)) return vxi::kNoError;
  if (!(flags & vxi::kFlagWaitLock)) return vxi::kDeviceLocked;
  // With waitlock, the call only waits for the lock to come free (keep false); it does not keep
  // it.
  return takeLock(link, lockTimeoutMs, false) ? vxi::kNoError : vxi::kDeviceLocked;
}

bool Vxi11Calls::takeLock(Link& link, std::uint32_t waitMs, bool keep) {
  // Example with waitMs 25: three tries wait 10, 10 and about 5 ms. After the last, left ≤
  // kWaitSlice and the call returns false. With waitMs 0 there is a single try that does not wait.
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(waitMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (instrument_.deviceLock().lock(&link, std::clamp(left, milliseconds(0), kWaitSlice))) {
      if (!keep) instrument_.deviceLock().unlock(&link);
      return true;
    }
    // Checking abandon_ after each slice lets a connection being dropped give up within about 10
    // ms.
    if (left <= kWaitSlice || abandon_) return false;
  }
}

bool Vxi11Calls::deviceWrite(wire::rpc::XdrReader& in, Vxi11Reply* reply) {
  vxi::WriteParms parms;
  if (!vxi::getWriteParms(in, &parms)) return false;
  vxi::WriteResp resp;
  Link* link = find(parms.lid);
  const bool end = (parms.flags & vxi::kFlagEnd) != 0;
  // The checks run in order: unknown lid, then oversize data, then the lock. Only the first
  // failing one is reported.
  if (!link)
    resp.error = vxi::kInvalidLinkId;
  else if (parms.data.size() > shared_.maxRecvSize)
    resp.error = vxi::kParameterError;
  else
    resp.error = lockCheck(*link, parms.flags, parms.lockTimeout);
  if (resp.error != vxi::kNoError) {
    vxi::putWriteResp(reply->head.xdr(), resp);
    return true;
  }
  // A device that takes only part of the data ends no message with it: END
  // belongs to the last byte, which the client has yet to send again.
  const std::size_t taken = instrument_.faults().writeTaken(parms.data.size());
  const bool ends = end && taken == parms.data.size();
  // One parseable line per call, for what the device took: the e2e tests
  // rebuild each message's chunking and END placement from these.
  std::string text = "device_write len=" + std::to_string(taken) + " end=" + (ends ? "1" : "0");
  if (taken != parms.data.size()) text += " offered=" + std::to_string(parms.data.size());
  // The last byte is logged only when something was taken; with taken 0 there is no byte to index.
  if (taken != 0)
    text += " last=" + DialogueLog::quote(std::string_view(
                           reinterpret_cast<const char*>(&parms.data[taken - 1]), 1));
  logLine(link->lid, text);

  if (!link->session->deliver(parms.data.data(), taken, ends)) {
    // Same generation: the instrument did not restart, so the failure came from a fault.
    if (instrument_.generation() == link->generation) {
      // A fault cut the connection mid-message: vanish without an answer.
      reply->send = false;
      reply->dropAfter = true;
      return true;
    }
    // A restart: the device took the command, then leaves the network.
    reply->dropAfter = true;
  }
  resp.size = static_cast<std::uint32_t>(taken);
  vxi::putWriteResp(reply->head.xdr(), resp);
  return true;
}

std::int32_t Vxi11Calls::readResponse(Link& link, const vxi::ReadParms& parms, std::size_t* got,
                                      std::int32_t* reason, bool* dead) {
  // Capped at 1 MiB. A larger requestSize then never reaches REQCNT, because got can never equal
  // it. buffer_ only grows.
  const std::size_t want = std::min(parms.requestSize, kMaxReadChunk);
  if (buffer_.size() < want) buffer_.resize(want);
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(parms.ioTimeout);
  std::optional<std::uint8_t> termChar;
  // The term character counts only when the client sets the termchrset flag.
  if (parms.flags & vxi::kFlagTermCharSet) termChar = parms.termChar;
  const PolledRead read =
      readPolled(*link.session, buffer_.data(), want, deadline, termChar, abandon_);
  *got = read.size;
  *reason = 0;
  // A dead session makes deviceRead drop the connection with no reply.
  if (read.status == PolledRead::Status::dead) {
    *dead = true;
    return vxi::kIoError;
  }
  if (read.status == PolledRead::Status::timedOut) return vxi::kIoTimeout;
  if (read.end) *reason |= vxi::kReasonEnd;
  if (read.termChar) *reason |= vxi::kReasonTermChar;
  // The reason bits combine: a read can report END and REQCNT together.
  if (*got == parms.requestSize) *reason |= vxi::kReasonRequestCount;
  return vxi::kNoError;
}

bool Vxi11Calls::deviceRead(wire::rpc::XdrReader& in, Vxi11Reply* reply) {
  vxi::ReadParms parms;
  if (!vxi::getReadParms(in, &parms)) return false;
  vxi::ReadResp resp;
  std::size_t got = 0;
  Link* link = find(parms.lid);
  if (!link)
    resp.error = vxi::kInvalidLinkId;
  else
    resp.error = lockCheck(*link, parms.flags, parms.lockTimeout);
  if (resp.error == vxi::kNoError) {
    bool dead = false;
    resp.error = readResponse(*link, parms, &got, &resp.reason, &dead);
    if (dead) {
      reply->send = false;
      reply->dropAfter = true;
      return true;
    }
  }
  // On a timeout, any bytes already read are still sent, along with the timeout error. An unknown
  // link or lock error sends an empty bulk.
  vxi::putReadRespHead(reply->head.xdr(), resp, static_cast<std::uint32_t>(got));
  // bulk points into buffer_, which stays valid only until the next handle() call.
  reply->bulk = {buffer_.data(), got};
  return true;
}

bool Vxi11Calls::generic(std::uint32_t procedure, wire::rpc::XdrReader& in, Vxi11Reply* reply) {
  vxi::GenericParms parms;
  if (!vxi::getGenericParms(in, &parms)) return false;
  Link* link = find(parms.lid);
  std::int32_t error =
      link ? lockCheck(*link, parms.flags, parms.lockTimeout) : vxi::kInvalidLinkId;
  std::uint8_t stb = 0;
  if (error == vxi::kNoError) {
    switch (procedure) {
      case vxi::kDeviceReadStb:
        // When the poll is held back, reply already says so; returning true keeps it from becoming
        // GARBAGE_ARGS.
        if (!serialPollDue(*link, reply)) return true;
        stb = link->session->statusByte();
        break;
      case vxi::kDeviceClear:
        logLine(link->lid, "device_clear");
        link->session->deviceClear();
        break;
      case vxi::kDeviceTrigger: error = vxi::kOperationNotSupported; break;
      default: break;  // remote/local: nothing to switch on this instrument
    }
  }
  // Only device_readstb carries a status byte after the error; the other generic procedures return
  // the error alone.
  wire::rpc::XdrWriter& out = reply->head.xdr();
  if (procedure == vxi::kDeviceReadStb)
    vxi::putReadStbResp(out, {error, stb});
  else
    out.putI32(error);
  return true;
}

// The delay-reply fault on *STB? holds the serial poll back too: its reply
// comes late (this connection answers nothing else meanwhile, as a device
// that serves its calls in order) or not at all.
bool Vxi11Calls::serialPollDue(Link& link, Vxi11Reply* reply) {
  const ResponseFault fault = instrument_.faults().serialPoll();
  // No fault: the serial poll is answered at once.
  if (!fault.never && fault.delay.count() == 0) return true;
  logLine(link.lid, heldBackText("device_readstb", fault));
  const auto until = std::chrono::steady_clock::now() + fault.delay;
  // The sleep runs in slices of at most 10 ms so an abandon is noticed. A never fault skips the
  // wait entirely.
  while (!fault.never && std::chrono::steady_clock::now() < until) {
    if (abandon_) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        until - std::chrono::steady_clock::now(), kWaitSlice));
  }
  if (!fault.never && !abandon_) return true;
  reply->send = false;
  // A never fault withholds the reply but keeps the connection; an abandon also closes it.
  reply->dropAfter = abandon_;
  return false;
}

bool Vxi11Calls::deviceLock(wire::rpc::XdrReader& in, wire::rpc::XdrWriter& out) {
  vxi::LockParms parms;
  if (!vxi::getLockParms(in, &parms)) return false;
  Link* link = find(parms.lid);
  std::int32_t error = vxi::kInvalidLinkId;
  if (link) {
    // Without waitlock there is a single try that does not wait.
    const std::uint32_t wait = (parms.flags & vxi::kFlagWaitLock) ? parms.lockTimeout : 0;
    error = takeLock(*link, wait, true) ? vxi::kNoError : vxi::kDeviceLocked;
  }
  out.putI32(error);
  return true;
}

bool Vxi11Calls::linkOnly(std::uint32_t procedure, wire::rpc::XdrReader& in,
                          wire::rpc::XdrWriter& out) {
  std::int32_t lid = 0;
  if (!in.getI32(&lid)) return false;
  Link* link = find(lid);
  std::int32_t error = vxi::kInvalidLinkId;
  if (link && procedure == vxi::kDeviceUnlock) {
    // unlock returns false when this link did not hold the lock, which maps to kNoLockHeld.
    error = instrument_.deviceLock().unlock(link) ? vxi::kNoError : vxi::kNoLockHeld;
  } else if (link) {
    logLine(lid, "destroy_link");
    // The lock is freed before the link and its Session are erased.
    releaseLink(*link);
    links_.erase(lid);
    error = vxi::kNoError;
  }
  out.putI32(error);
  return true;
}

}  // namespace benchfw::sim
