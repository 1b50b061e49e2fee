// TCPIP INSTR over VXI-11: ONC RPC to the instrument's core channel.
//
// Open: GETPORT at the portmapper, one TCP connection to the core port,
// create_link (with the device lock when the session is opened exclusive).
// Every later operation is one or more RPCs on that link; close sends
// destroy_link. A firmware image is never copied: device_write chunks are
// cut across the caller's buffers and sent with sendmsg behind a small head.
//
// Timeouts: the session's I/O timeout goes to the device as io_timeout, and
// we wait one second longer for the reply, so that the device's own timeout
// error (15) arrives rather than a local one.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/testing.h"
#include "io/cancel_signal.h"
#include "io/socket_io.h"
#include "transports/discovery_targets.h"
#include "transports/mdns_browse.h"
#include "transports/tcpip_name.h"
#include "transports/transport.h"
#include "transports/vxi11/rpc_client.h"
#include "transports/vxi11/vxi11_broadcast.h"
#include "transports/vxi11/vxi11_portmap.h"
#include "transports/vxi11/vxi11_status.h"
#include "transports/vxi11/vxi11_transport.h"
#include "wire/vxi11.h"

namespace benchfw::visa {
namespace {

namespace vxi = wire::rpc::vxi11;
using wire::PartCursor;

// How much longer than io_timeout we wait for a reply.
constexpr ViUInt32 kReplyMarginMs = 1000;
// How long each network step of an open (portmapper lookup, connect,
// create_link apart from its lock wait) and the destroy_link of a close may
// take. As for raw sockets, the open timeout bounds only the wait for a lock
// (here the device lock); this bound is long enough for a LAN round trip
// and a retransmitted SYN, short enough for a retry loop while an
// instrument restarts.
constexpr ViUInt32 kNetworkStepMs = 3000;
// Largest device_read we ask for, and so (plus headers) the largest reply
// record we accept.
constexpr std::uint32_t kReadChunk = 1u << 20;
constexpr std::size_t kReplyOverhead = 1024;
// Some servers advertise more than they can take in one go; we also keep
// one call's worth bounded so a timeout says something about progress.
constexpr std::uint32_t kMaxWriteChunk = 1u << 20;

Deadline replyDeadline(ViUInt32 ioTimeoutMs) {
  return Deadline::after(addMs(ioTimeoutMs, kReplyMarginMs));
}

class Vxi11Transport final : public Transport {
 public:
  Vxi11Transport(FileDescriptor fd, std::uint32_t firstXid)
      : channel_(std::move(fd), vxi::kCoreProgram, vxi::kCoreVersion, kReadChunk + kReplyOverhead,
                 firstXid, &cancel_) {}

  bool cancellable() const { return cancel_.valid(); }

  ViStatus createLink(const std::string& device, bool exclusive, ViUInt32 lockTimeoutMs);

  ViStatus write(const ConstBuffer* parts, std::size_t count, bool end, ViUInt32 timeoutMs,
                 std::size_t* sent) override;
  ViStatus read(unsigned char* data, std::size_t capacity, std::size_t* got, bool* end,
                ViUInt32 timeoutMs) override;
  ViStatus readStb(ViUInt16* stb, ViUInt32 timeoutMs) override;
  ViStatus clear(ViUInt32 timeoutMs) override;
  ViStatus setAttribute(ViAttr attr, ViAttrState value) override;
  void cancel() override { cancel_.raise(); }
  ViStatus close() override;

 private:
  // One RPC on the link; VI_SUCCESS leaves *results at the reply's results.
  ViStatus call(const ConstBuffer* bulk, std::size_t bulkCount, ViUInt32 ioTimeoutMs,
                wire::rpc::XdrReader* results);
  // *answered tells whether the device replied (and *accepted is what it
  // says it took) or the call failed on our side.
  ViStatus writeChunk(const std::vector<ConstBuffer>& chunk, std::size_t size, bool end,
                      ViUInt32 ioTimeoutMs, std::size_t* accepted, bool* answered);
  ViStatus genericCall(std::uint32_t procedure, ViUInt32 timeoutMs, wire::rpc::XdrReader* results);
  // After a failed device_write: whether the device may be left holding
  // part of a message without its END (the link must then go).
  bool leavesMessageUnfinished(bool chunkEnds, std::size_t size, std::size_t accepted,
                               bool answered, std::size_t sentBefore) const;

  CancelSignal cancel_;  // before channel_, which holds on to it
  RpcClient channel_;
  std::int32_t lid_ = 0;
  bool linked_ = false;
  std::uint32_t maxWrite_ = 1024;
  // Bytes of a message have reached the device without the END that
  // completes it (a full write buffer that went ahead of its message's end).
  bool messageOpen_ = false;
  // With the termination character enabled the device itself stops a read
  // after it (termchrset), as VISA reads stop there.
  bool termCharEnabled_ = false;
  std::uint8_t termChar_ = '\n';
};

ViStatus Vxi11Transport::setAttribute(ViAttr attr, ViAttrState value) {
  switch (attr) {
    case VI_ATTR_TERMCHAR_EN: termCharEnabled_ = value == VI_TRUE; return VI_SUCCESS;
    case VI_ATTR_TERMCHAR: termChar_ = static_cast<std::uint8_t>(value); return VI_SUCCESS;
    default: return VI_ERROR_NSUP_ATTR;
  }
}

ViStatus Vxi11Transport::call(const ConstBuffer* bulk, std::size_t bulkCount, ViUInt32 ioTimeoutMs,
                              wire::rpc::XdrReader* results) {
  RpcOutcome outcome{};
  const ViStatus status =
      channel_.call(bulk, bulkCount, replyDeadline(ioTimeoutMs), &outcome, results);
  if (status != VI_SUCCESS) return status;
  return rpcOutcomeStatus(outcome);
}

ViStatus Vxi11Transport::createLink(const std::string& device, bool exclusive,
                                    ViUInt32 lockTimeoutMs) {
  vxi::CreateLinkParms parms;
  parms.clientId = static_cast<std::int32_t>(::getpid() & 0x7FFFFFFF);
  parms.lockDevice = exclusive;
  parms.lockTimeout = exclusive ? lockTimeoutMs : 0;
  parms.device = device;
  // The name goes out from where it lies, like write data: its length is
  // the caller's, not a fixed head buffer's.
  vxi::putCreateLinkParmsHead(channel_.begin(vxi::kCreateLink).xdr(), parms);
  const ConstBuffer name{reinterpret_cast<const unsigned char*>(device.data()), device.size()};

  // The server may spend lock_timeout waiting for the lock before it answers.
  RpcOutcome outcome{};
  wire::rpc::XdrReader results(nullptr, 0);
  const ViStatus status = channel_.call(
      &name, 1, Deadline::after(addMs(parms.lockTimeout, kNetworkStepMs)), &outcome, &results);
  if (status != VI_SUCCESS) return status == VI_ERROR_IO ? VI_ERROR_IO : VI_ERROR_RSRC_NFOUND;
  if (outcome == RpcOutcome::progUnavail) return VI_ERROR_RSRC_NFOUND;
  if (outcome != RpcOutcome::success) return rpcOutcomeStatus(outcome);

  vxi::CreateLinkResp resp;
  if (!vxi::getCreateLinkResp(results, &resp)) return VI_ERROR_IO;
  if (resp.error != vxi::kNoError) return vxi11CreateLinkStatus(resp.error);
  lid_ = resp.lid;
  linked_ = true;
  // A server that claims to take nothing gets the smallest size every
  // VXI-11 server must accept.
  maxWrite_ = resp.maxRecvSize == 0 ? 1024 : std::min(resp.maxRecvSize, kMaxWriteChunk);
  return VI_SUCCESS;
}

ViStatus Vxi11Transport::writeChunk(const std::vector<ConstBuffer>& chunk, std::size_t size,
                                    bool end, ViUInt32 ioTimeoutMs, std::size_t* accepted,
                                    bool* answered) {
  vxi::WriteParms parms;
  parms.lid = lid_;
  parms.ioTimeout = ioTimeoutMs;
  parms.flags = end ? vxi::kFlagEnd : 0;
  vxi::putWriteParmsHead(channel_.begin(vxi::kDeviceWrite).xdr(), parms,
                         static_cast<std::uint32_t>(size));
  wire::rpc::XdrReader results(nullptr, 0);
  *accepted = 0;
  *answered = false;
  const ViStatus status = call(chunk.data(), chunk.size(), ioTimeoutMs, &results);
  if (status != VI_SUCCESS) return status;
  vxi::WriteResp resp;
  if (!vxi::getWriteResp(results, &resp)) return VI_ERROR_IO;
  *answered = true;
  *accepted = std::min<std::size_t>(resp.size, size);
  return vxi11ErrorStatus(resp.error);
}

// Each device_write gets the whole timeout: it bounds one transfer, so a
// long message to a device that keeps taking chunks is never cut off (a
// device that stops taking them gives error 15 or no reply in time).
ViStatus Vxi11Transport::write(const ConstBuffer* parts, std::size_t count, bool end,
                               ViUInt32 timeoutMs, std::size_t* sent) {
  *sent = 0;
  PartCursor cursor(parts, count);
  // Nothing to send and no END to carry: no call at all. An empty write
  // with END still goes out, because it ends the message.
  if (cursor.atEnd() && !end) return VI_SUCCESS;
  std::vector<ConstBuffer> chunk;
  do {
    const std::size_t size = cursor.take(maxWrite_, &chunk);
    PartCursor rest = cursor;
    rest.advance(size);
    const bool chunkEnds = end && rest.atEnd();
    std::size_t accepted = 0;
    bool answered = false;
    ViStatus status = writeChunk(chunk, size, chunkEnds, timeoutMs, &accepted, &answered);
    // A device that took part of a chunk without an error gets the rest in
    // the next call; one that takes nothing at all is not making progress.
    if (status == VI_SUCCESS && accepted == 0 && size != 0) status = VI_ERROR_IO;
    if (status != VI_SUCCESS) {
      if (leavesMessageUnfinished(chunkEnds, size, accepted, answered, *sent)) {
        channel_.shutDown();
      }
      *sent += accepted;
      return status;
    }
    *sent += accepted;
    cursor.advance(accepted);
  } while (!cursor.atEnd());
  messageOpen_ = !end && (messageOpen_ || *sent != 0);
  return VI_SUCCESS;
}

// A message cut off short of its END, once any of it may have reached the
// device, would take in whatever is sent next as its continuation: the rest
// of an image parsed as commands, or a command stored as image bytes.
// Closing the connection makes the device drop the link and the partial
// message with it. The device holds part of the message when bytes of it
// went ahead (earlier chunks, or an earlier write of the same message) or
// it took part of the failed chunk; a chunk left unanswered (a local time-out,
// half a record sent) may have been taken in any part, which matters unless
// it was the whole message by itself.
bool Vxi11Transport::leavesMessageUnfinished(bool chunkEnds, std::size_t size, std::size_t accepted,
                                             bool answered, std::size_t sentBefore) const {
  const bool partOnDevice = messageOpen_ || sentBefore != 0;
  if (answered) return (partOnDevice || accepted != 0) && !(chunkEnds && accepted == size);
  return partOnDevice || !chunkEnds;
}

ViStatus Vxi11Transport::read(unsigned char* data, std::size_t capacity, std::size_t* got,
                              bool* end, ViUInt32 timeoutMs) {
  *got = 0;
  *end = false;
  const Deadline deadline = Deadline::after(timeoutMs);
  while (*got < capacity) {
    vxi::ReadParms parms;
    parms.lid = lid_;
    parms.requestSize =
        static_cast<std::uint32_t>(std::min<std::size_t>(capacity - *got, kReadChunk));
    parms.ioTimeout = deadline.remainingMs();
    parms.flags = termCharEnabled_ ? vxi::kFlagTermCharSet : 0;
    parms.termChar = termChar_;
    vxi::putReadParms(channel_.begin(vxi::kDeviceRead).xdr(), parms);
    wire::rpc::XdrReader results(nullptr, 0);
    const ViStatus status = call(nullptr, 0, parms.ioTimeout, &results);
    if (status != VI_SUCCESS) return status;
    vxi::ReadResp resp;
    if (!vxi::getReadResp(results, &resp) || resp.data.size() > capacity - *got) {
      channel_.shutDown();
      return VI_ERROR_IO;
    }
    if (!resp.data.empty()) std::memcpy(data + *got, resp.data.data(), resp.data.size());
    *got += resp.data.size();
    if (resp.error != vxi::kNoError) return vxi11ErrorStatus(resp.error);
    // The termination character ends the read like END does (the session
    // tells the two apart by the last byte); one we never asked for only
    // hands back what we have.
    if ((resp.reason & vxi::kReasonEnd) ||
        (termCharEnabled_ && (resp.reason & vxi::kReasonTermChar))) {
      *end = true;
      return VI_SUCCESS;
    }
    if (resp.reason & vxi::kReasonTermChar) return VI_SUCCESS;
    if (deadline.expired() && *got < capacity) return VI_ERROR_TMO;
  }
  return VI_SUCCESS;
}

ViStatus Vxi11Transport::genericCall(std::uint32_t procedure, ViUInt32 timeoutMs,
                                     wire::rpc::XdrReader* results) {
  vxi::GenericParms parms;
  parms.lid = lid_;
  parms.ioTimeout = timeoutMs;
  vxi::putGenericParms(channel_.begin(procedure).xdr(), parms);
  return call(nullptr, 0, timeoutMs, results);
}

ViStatus Vxi11Transport::readStb(ViUInt16* stb, ViUInt32 timeoutMs) {
  wire::rpc::XdrReader results(nullptr, 0);
  const ViStatus status = genericCall(vxi::kDeviceReadStb, timeoutMs, &results);
  if (status != VI_SUCCESS) return status;
  vxi::ReadStbResp resp;
  if (!vxi::getReadStbResp(results, &resp)) return VI_ERROR_IO;
  if (resp.error != vxi::kNoError) return vxi11ErrorStatus(resp.error);
  *stb = resp.stb;
  return VI_SUCCESS;
}

ViStatus Vxi11Transport::clear(ViUInt32 timeoutMs) {
  wire::rpc::XdrReader results(nullptr, 0);
  const ViStatus status = genericCall(vxi::kDeviceClear, timeoutMs, &results);
  if (status != VI_SUCCESS) return status;
  std::int32_t error = 0;
  if (!results.getI32(&error)) return VI_ERROR_IO;
  if (error == vxi::kNoError) messageOpen_ = false;  // the device dropped its partial input
  return vxi11ErrorStatus(error);
}

ViStatus Vxi11Transport::close() {
  if (!linked_) return VI_SUCCESS;
  linked_ = false;
  if (cancel_.raised()) {
    // A call was cut off: its reply may still be due, and the device
    // answers calls on a link in order, so destroy_link would wait behind
    // it. Closing the connection frees the link on the device instead.
    channel_.shutDown();
    return VI_SUCCESS;
  }
  channel_.begin(vxi::kDestroyLink).xdr().putI32(lid_);
  wire::rpc::XdrReader results(nullptr, 0);
  std::int32_t error = 0;
  const ViStatus status = call(nullptr, 0, kNetworkStepMs, &results);
  const bool ok = status == VI_SUCCESS && results.getI32(&error) && error == vxi::kNoError;
  channel_.shutDown();
  return ok ? VI_SUCCESS : VI_ERROR_CLOSING_FAILED;
}

ViStatus openVxi11(const ResourceName& name, const OpenRequest& request,
                   std::unique_ptr<Transport>* out) {
  std::uint16_t corePort = 0;
  ViStatus status = lookupCorePort(name.host, Deadline::after(kNetworkStepMs), &corePort);
  if (status != VI_SUCCESS) return status;
  FileDescriptor fd;
  if (connectWithTimeout(name.host, corePort, kNetworkStepMs, &fd) != VI_SUCCESS)
    return VI_ERROR_RSRC_NFOUND;
  // Distinct xids per connection make a reply meant for another client
  // stand out; the process id is as good a seed as any.
  return linkVxi11Transport(std::move(fd), static_cast<std::uint32_t>(::getpid()) << 16,
                            name.device.empty() ? "inst0" : name.device, request.exclusive,
                            request.openTimeoutMs, out);
}

std::string vxi11LockKey(const ResourceName& name) {
  return "instr|" + tcpipHostKey(name) + "|" + lowerCase(name.device);
}

ViStatus vxi11NameAttribute(const ResourceName& name, ViAttr attr, void* out) {
  return tcpipNameAttribute(name, {.port = false, .device = true}, attr, out);
}

// Instruments answering the broadcast, then those announced by mDNS as
// VXI-11 or LXI instruments: the broadcast listens while the shared mDNS
// query does, so the two take one bound, not two.
void vxi11Instruments(const FindRequest& request, std::vector<std::string>* out) {
  if (!request.mayMatch("TCPIP")) return;
  if (request.mdns) request.mdns->start(request.deadline);
  findVxi11ByBroadcast(vxi11BroadcastTargets(), request.deadline, out);
  appendMdnsNames(request, {MdnsServiceType::vxi11, MdnsServiceType::lxi}, out);
}

}  // namespace

const TransportRow kVxi11Transport = {
    .title = "VXI-11",
    .kind = ResourceName::Kind::vxi11,
    .open = openVxi11,
    .lockKey = vxi11LockKey,
    .enumerate = vxi11Instruments,
    .unavailable = nullptr,
    .nameAttribute = vxi11NameAttribute,
};

ViStatus linkVxi11Transport(FileDescriptor coreChannel, std::uint32_t firstXid,
                            const std::string& device, bool exclusive, ViUInt32 openTimeoutMs,
                            std::unique_ptr<Transport>* out) {
  auto transport = std::make_unique<Vxi11Transport>(std::move(coreChannel), firstXid);
  if (!transport->cancellable()) return VI_ERROR_ALLOC;
  const ViStatus status = transport->createLink(device, exclusive, openTimeoutMs);
  if (status != VI_SUCCESS) return status;
  *out = std::move(transport);
  return VI_SUCCESS;
}

}  // namespace benchfw::visa
