// TCPIP INSTR over HiSLIP: two TCP connections to one port (4880 unless the
// name gives another), a thin framing (wire/hislip.h) instead of RPC.
//
// The synchronous channel carries the messages both ways: ours as Data and
// DataEND (the END indicator) with message IDs counting up in twos, the
// instrument's responses tagged with the ID of the message they answer, so
// a response to a message we have since moved past is recognised and
// skipped. The asynchronous channel carries what must overtake a long
// transfer: the status byte, the lock, the device clear.
//
// We ask for synchronized mode, where the instrument answers as IEEE 488.2
// does: a new message ends whatever is left of the previous response. So
// once we send a new message, the rest of a response the caller read only
// in part is skipped, never handed to the next read. An instrument may tag
// the Data messages before a response's last with 0xFFFFFFFF ("no
// particular message") and, when a new message cuts the response short,
// send Interrupted instead of its DataEND. Such Data is held back until
// what ends it shows whose it is: our DataEND makes it ours, Interrupted
// or another message's DataEND makes it stale. An instrument that offers
// only overlapped mode keeps its responses queued in order whatever we
// send; there every response is handed out as it comes.
//
// Reads stream a response's payload straight into the caller's buffer and
// remember where they are in the channel (part of a header, the rest of a
// payload), so a read that times out leaves the channel in step for the
// next one and hands back, with its time-out, the bytes it did get. A
// write sends its Data messages in gather writes of a bounded batch of
// messages, each header in front of its stretch of the caller's own bytes,
// never copying a block: however small the messages the instrument takes,
// the headers in memory stay few.
//
// A call that gives up half-way through an exchange the instrument may
// still finish -- a status query or a device clear that timed out, a
// message sent in part -- leaves the channels out of step: nothing on the
// wire would tell its late answer from the next one. Both connections are
// closed at once, and the next operation opens a new HiSLIP session to the
// same instrument (taking the lock again when the session holds one), as
// the raw socket transport does after a lost poll. A peer that closes or
// resets a channel has lost the connection for good.
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/testing.h"
#include "io/cancel_signal.h"
#include "io/socket_io.h"
#include "transports/hislip/hislip_transport.h"
#include "transports/mdns_browse.h"
#include "transports/tcpip_name.h"
#include "transports/transport.h"
#include "wire/hislip.h"

namespace benchfw::visa {
namespace {

namespace hs = wire::hislip;
using wire::PartCursor;

// How long each network step of an open (a connect, an initialization
// exchange) and the lock release of a close may take; the open timeout
// bounds only the wait for the lock, as on VXI-11.
constexpr ViUInt32 kNetworkStepMs = 3000;
// Our vendor ID in Initialize: two ASCII letters.
constexpr std::uint16_t kVendorId = ('B' << 8) | 'F';
// The largest message payload we accept from the instrument (what we tell
// it in AsyncMaximumMessageSize), and what we assume of an instrument that
// does not answer that question with a size.
constexpr std::uint64_t kOurMaxMessage = 1u << 20;
constexpr std::uint64_t kAssumedMaxMessage = 1u << 20;
// Payloads other than response data (error texts, sizes) are short; a
// longer one is not a message we understand.
constexpr std::uint64_t kControlPayloadLimit = 64 * 1024;
// Bytes skipped at a time (a stale response, an error text).
constexpr std::size_t kSkipChunk = 4096;
// The smallest message size (header included) we work with. An instrument
// that takes less would have a block cut into tens of thousands of
// messages of a few bytes each; no instrument we know of is that short of
// memory, and one that says so is refused at open.
constexpr std::uint64_t kSmallestMaxMessage = 256;
// Data messages built and handed to the kernel at a time by a write.
constexpr std::size_t kWriteBatch = 64;
// The most response data tagged 0xFFFFFFFF held back while it is not yet
// known whose it is (past it, it is taken as ours: a stale response that
// long would have been cut short by the instrument long before).
constexpr std::size_t kHeldLimit = 1u << 20;

// An Error from the instrument: the message it refers to was dropped, the
// session goes on.
ViStatus errorStatus(std::uint8_t code) {
  switch (code) {
    case hs::kErrorUnknownType:
    case hs::kErrorUnknownControl:
    case hs::kErrorUnknownVendorMessage: return VI_ERROR_NSUP_OPER;
    default: return VI_ERROR_IO;  // 0 unidentified, 4 message too large, codes we do not know
  }
}

// A FatalError while a session is being set up: the instrument turned us
// away.
ViStatus fatalAtOpenStatus(std::uint8_t code) {
  return code == hs::kFatalTooManyClients ? VI_ERROR_RSRC_BUSY : VI_ERROR_RSRC_NFOUND;
}

// Where the instrument is, for a session opened again after the channels
// went out of step.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

// One of the two connections, and how far we are into the message
// arriving on it.
struct Channel {
  FileDescriptor fd;
  std::uint8_t head[hs::kHeaderSize] = {};
  std::size_t headGot = 0;
  hs::Header current;  // the message whose payload is arriving
  std::uint64_t payloadLeft = 0;
  bool delivering = false;  // its payload goes to the caller (a response of ours)
  bool holding = false;     // ...or is held back until it is known whose it is

  void resetInput() {
    headGot = 0;
    payloadLeft = 0;
    delivering = false;
    holding = false;
  }
};

class HislipTransport final : public Transport {
 public:
  HislipTransport(std::optional<Endpoint> endpoint, std::string subAddress, bool exclusive,
                  ViUInt32 openTimeoutMs)
      : endpoint_(std::move(endpoint)),
        subAddress_(std::move(subAddress)),
        exclusive_(exclusive),
        openTimeoutMs_(openTimeoutMs) {}

  bool cancellable() const { return cancel_.valid(); }

  // Connects both channels to the endpoint and sets the session up.
  ViStatus connectAndInitialize();
  // Sets the session up on two connected channels.
  ViStatus initialize(FileDescriptor sync, FileDescriptor async);

  ViStatus write(const ConstBuffer* parts, std::size_t count, bool end, ViUInt32 timeoutMs,
                 std::size_t* sent) override;
  ViStatus read(unsigned char* data, std::size_t capacity, std::size_t* got, bool* end,
                ViUInt32 timeoutMs) override;
  ViStatus readStb(ViUInt16* stb, ViUInt32 timeoutMs) override;
  ViStatus clear(ViUInt32 timeoutMs) override;
  ViStatus getAttribute(ViAttr attr, void* out) override;
  void cancel() override { cancel_.raise(); }
  ViStatus close() override;

 private:
  enum class State { up, outOfStep, lost };

  // ---- the channels ----
  ViStatus send(Channel& channel, const hs::Header& header, const ConstBuffer* payload,
                std::size_t count, const Deadline& deadline, std::size_t* sent = nullptr);
  ViStatus sendControl(Channel& channel, std::uint8_t type, std::uint8_t control,
                       std::uint32_t parameter, const Deadline& deadline,
                       const std::string& payload = {});
  // Fills data[*have, size) from `channel`; *have keeps the progress, so
  // a wait that gives up can be resumed.
  ViStatus receiveInto(Channel& channel, std::uint8_t* data, std::size_t size, std::size_t* have,
                       const Deadline& deadline);
  // The next header on `channel`, resuming one that arrived in part.
  ViStatus receiveHeader(Channel& channel, const Deadline& deadline);
  // Discards the rest of the current payload.
  ViStatus skipPayload(Channel& channel, const Deadline& deadline);
  // A whole message with its (short) payload, for the exchanges that
  // either complete or give the channels up.
  ViStatus receiveMessage(Channel& channel, const Deadline& deadline, hs::Header* header,
                          std::vector<std::uint8_t>* payload);
  // The asynchronous channel's answer of type `expected` -- or an Error,
  // which answers any request (*header tells which) -- passing over
  // service requests. A FatalError or any other message: the session is
  // lost.
  ViStatus awaitAsync(std::uint8_t expected, const Deadline& deadline, hs::Header* header,
                      std::vector<std::uint8_t>* payload = nullptr);

  // ---- the session ----
  ViStatus initializeChannels();
  ViStatus lock();
  // Ready for an operation: opens the session again when it went out of
  // step; VI_ERROR_CONN_LOST once it is lost, VI_ERROR_ABORT once cut off.
  ViStatus usable();
  // The channels cannot be trusted any more: closed now; `status` says
  // whether the next operation may open a new session (our own give-up)
  // or the connection is lost. Returns `status`.
  ViStatus giveUp(ViStatus status);
  void closeChannels();
  // Answers a header that arrived on the synchronous channel while a read
  // waits for its response: VI_SUCCESS to go on reading.
  ViStatus syncMessageDone(const hs::Header& header, bool* ended);
  // What a read does with the header that just arrived on the synchronous
  // channel: hand its payload out, hold it back, or skip it.
  ViStatus takeSyncHeader();
  // Copies held-back bytes that turned out to be ours to the caller.
  void handOutHeld(unsigned char* data, std::size_t capacity, std::size_t* got);
  ViStatus holdPayload(const Deadline& deadline);
  void dropHeld();
  // A new message is going out: what is left of the previous response is
  // no longer anyone's.
  void abandonUnreadResponse();
  ViStatus sendDataMessages(PartCursor& cursor, bool end, ViUInt32 timeoutMs, std::size_t* sent);
  ViStatus drainSyncUntilClearAcknowledged(const Deadline& deadline, std::uint8_t* features);
  void resetMessageIds();

  const std::optional<Endpoint> endpoint_;
  const std::string subAddress_;
  const bool exclusive_;
  const ViUInt32 openTimeoutMs_;

  CancelSignal cancel_;
  Channel sync_;
  Channel async_;
  State state_ = State::up;
  std::uint16_t sessionId_ = 0;
  bool overlapped_ = false;
  std::uint64_t maxPayload_ = kAssumedMaxMessage - hs::kHeaderSize;
  bool locked_ = false;

  std::uint32_t messageId_ = hs::kFirstMessageId;  // the next one we send
  std::uint32_t lastSentId_ = hs::kFirstMessageId - 2;
  // A whole response has been handed out since our last Data, DataEND or
  // status query: the next of them says so, once.
  bool rmtDelivered_ = false;
  // Bytes of a message have gone without the DataEND that completes it.
  bool messageOpen_ = false;
  // Response data tagged 0xFFFFFFFF, held back while it is not known
  // whose it is; heldOurs_ once it is known to be ours.
  std::vector<std::uint8_t> held_;
  std::size_t heldPos_ = 0;
  bool heldOurs_ = false;
};

// ---- the channels ------------------------------------------------------------

ViStatus HislipTransport::send(Channel& channel, const hs::Header& header,
                               const ConstBuffer* payload, std::size_t count,
                               const Deadline& deadline, std::size_t* sent) {
  std::uint8_t head[hs::kHeaderSize];
  hs::putHeader(header, head);
  std::vector<ConstBuffer> parts;
  parts.reserve(count + 1);
  parts.push_back({head, sizeof head});
  parts.insert(parts.end(), payload, payload + count);
  std::size_t done = 0;
  const ViStatus st =
      sendAll(channel.fd.get(), parts.data(), parts.size(), deadline, &cancel_, &done);
  if (sent) *sent = done;
  return st;
}

ViStatus HislipTransport::sendControl(Channel& channel, std::uint8_t type, std::uint8_t control,
                                      std::uint32_t parameter, const Deadline& deadline,
                                      const std::string& payload) {
  hs::Header header{type, control, parameter, payload.size()};
  const ConstBuffer body{reinterpret_cast<const unsigned char*>(payload.data()), payload.size()};
  return send(channel, header, &body, payload.empty() ? 0 : 1, deadline);
}

ViStatus HislipTransport::receiveInto(Channel& channel, std::uint8_t* data, std::size_t size,
                                      std::size_t* have, const Deadline& deadline) {
  while (*have < size) {
    std::size_t n = 0;
    const ViStatus st =
        recvSome(channel.fd.get(), data + *have, size - *have, deadline, &cancel_, &n);
    if (st != VI_SUCCESS) return st;
    *have += n;
  }
  return VI_SUCCESS;
}

ViStatus HislipTransport::receiveHeader(Channel& channel, const Deadline& deadline) {
  const ViStatus st =
      receiveInto(channel, channel.head, hs::kHeaderSize, &channel.headGot, deadline);
  if (st != VI_SUCCESS) return st;
  channel.headGot = 0;
  channel.delivering = false;
  if (!hs::getHeader(channel.head, &channel.current)) {
    // Whatever this is, it is not a HiSLIP instrument's stream any more:
    // say so and hang up, as the protocol asks of both ends.
    sendControl(channel, hs::kFatalError, hs::kFatalBadHeader, 0, Deadline::after(0),
                "poorly formed message header");
    return VI_ERROR_IO;
  }
  channel.payloadLeft = channel.current.length;
  return VI_SUCCESS;
}

ViStatus HislipTransport::skipPayload(Channel& channel, const Deadline& deadline) {
  std::uint8_t scratch[kSkipChunk];
  while (channel.payloadLeft > 0) {
    std::size_t n = 0;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(channel.payloadLeft, sizeof scratch));
    const ViStatus st = recvSome(channel.fd.get(), scratch, want, deadline, &cancel_, &n);
    if (st != VI_SUCCESS) return st;
    channel.payloadLeft -= n;
    // Bytes that keep arriving never make a wait run out: the deadline is
    // looked at here too.
    if (channel.payloadLeft > 0 && deadline.expired()) return VI_ERROR_TMO;
  }
  return VI_SUCCESS;
}

ViStatus HislipTransport::receiveMessage(Channel& channel, const Deadline& deadline,
                                         hs::Header* header, std::vector<std::uint8_t>* payload) {
  if (ViStatus st = receiveHeader(channel, deadline); st != VI_SUCCESS) return st;
  *header = channel.current;
  if (header->length > kControlPayloadLimit) return VI_ERROR_IO;
  payload->resize(static_cast<std::size_t>(header->length));
  std::size_t got = 0;
  const ViStatus st = receiveInto(channel, payload->data(), payload->size(), &got, deadline);
  if (st != VI_SUCCESS) return st;
  channel.payloadLeft = 0;
  return VI_SUCCESS;
}

ViStatus HislipTransport::awaitAsync(std::uint8_t expected, const Deadline& deadline,
                                     hs::Header* header, std::vector<std::uint8_t>* payload) {
  std::vector<std::uint8_t> scratch;
  if (!payload) payload = &scratch;
  for (;;) {
    if (ViStatus st = receiveMessage(async_, deadline, header, payload); st != VI_SUCCESS)
      return st;
    if (header->type == expected || header->type == hs::kError) return VI_SUCCESS;
    switch (header->type) {
      case hs::kAsyncServiceRequest:
      // The synchronous channel's Interrupted is what a read acts on.
      case hs::kAsyncInterrupted: break;  // nobody here waits for a service request
      case hs::kFatalError: return VI_ERROR_CONN_LOST;
      default:
        if (header->type >= hs::kFirstVendorType) break;
        return VI_ERROR_IO;
    }
    // An instrument that floods this channel cannot hold the wait past its time.
    if (deadline.expired()) return VI_ERROR_TMO;
  }
}

// ---- the session -------------------------------------------------------------

ViStatus HislipTransport::connectAndInitialize() {
  FileDescriptor sync;
  FileDescriptor async;
  ViStatus st =
      connectWithTimeout(endpoint_->host, endpoint_->port, kNetworkStepMs, &sync, &cancel_);
  if (st == VI_SUCCESS)
    st = connectWithTimeout(endpoint_->host, endpoint_->port, kNetworkStepMs, &async, &cancel_);
  if (st != VI_SUCCESS) return st == VI_ERROR_ABORT ? st : VI_ERROR_RSRC_NFOUND;
  return initialize(std::move(sync), std::move(async));
}

ViStatus HislipTransport::initialize(FileDescriptor sync, FileDescriptor async) {
  sync_ = Channel{};
  async_ = Channel{};
  sync_.fd = std::move(sync);
  async_.fd = std::move(async);
  state_ = State::up;
  resetMessageIds();
  messageOpen_ = false;
  locked_ = false;
  dropHeld();
  ViStatus st = initializeChannels();
  if (st == VI_SUCCESS && overlapped_) {
    // We prefer synchronized mode; a device clear is where the mode is
    // agreed anew (clear() asks for synchronized). An instrument that
    // offers only overlapped mode confirms that, and we work in it. One
    // that hangs up or falls silent in it is, as for the steps before,
    // no instrument we can open.
    st = clear(kNetworkStepMs);
    if (st == VI_ERROR_CONN_LOST || st == VI_ERROR_TMO) st = VI_ERROR_RSRC_NFOUND;
  }
  if (st == VI_SUCCESS && exclusive_) st = lock();
  if (st != VI_SUCCESS) closeChannels();
  return st;
}

// A reply that did not come, or a channel closed by the instrument, means
// nothing HiSLIP answers there; a reply we cannot read means something
// else does.
ViStatus HislipTransport::initializeChannels() {
  const Deadline deadline = Deadline::after(kNetworkStepMs);
  auto failed = [](ViStatus st) {
    return st == VI_ERROR_ABORT || st == VI_ERROR_IO ? st : VI_ERROR_RSRC_NFOUND;
  };
  ViStatus st = sendControl(sync_, hs::kInitialize, 0, hs::joinHalves(hs::kVersion10, kVendorId),
                            deadline, subAddress_);
  hs::Header reply;
  std::vector<std::uint8_t> payload;
  if (st == VI_SUCCESS) st = receiveMessage(sync_, deadline, &reply, &payload);
  if (st != VI_SUCCESS) return failed(st);
  if (reply.type == hs::kFatalError) return fatalAtOpenStatus(reply.control);
  if (reply.type == hs::kError) return VI_ERROR_RSRC_NFOUND;
  if (reply.type != hs::kInitializeResponse) return VI_ERROR_IO;
  sessionId_ = hs::lowerHalf(reply.parameter);
  overlapped_ = (reply.control & hs::kOverlapped) != 0;

  st = sendControl(async_, hs::kAsyncInitialize, 0, sessionId_, deadline);
  if (st == VI_SUCCESS) st = receiveMessage(async_, deadline, &reply, &payload);
  if (st != VI_SUCCESS) return failed(st);
  if (reply.type == hs::kFatalError) return fatalAtOpenStatus(reply.control);
  if (reply.type == hs::kError) return VI_ERROR_RSRC_NFOUND;
  if (reply.type != hs::kAsyncInitializeResponse) return VI_ERROR_IO;

  std::uint8_t size[8];
  hs::putU64(kOurMaxMessage, size);
  st = sendControl(async_, hs::kAsyncMaximumMessageSize, 0, 0, deadline,
                   std::string(reinterpret_cast<const char*>(size), sizeof size));
  if (st == VI_SUCCESS)
    st = awaitAsync(hs::kAsyncMaximumMessageSizeResponse, deadline, &reply, &payload);
  if (st != VI_SUCCESS) return failed(st);
  if (reply.type == hs::kError) return VI_SUCCESS;  // no such request there: the default holds
  if (payload.size() != 8) return VI_ERROR_IO;
  // Whether the size counts the header is read both ways by instruments:
  // keeping ours a header short of it suits either.
  const std::uint64_t theirs = hs::getU64(payload.data());
  if (theirs < kSmallestMaxMessage) return VI_ERROR_NSUP_OPER;
  maxPayload_ = theirs - hs::kHeaderSize;
  return VI_SUCCESS;
}

ViStatus HislipTransport::lock() {
  const Deadline deadline = Deadline::after(addMs(openTimeoutMs_, kNetworkStepMs));
  ViStatus st = sendControl(async_, hs::kAsyncLock, hs::kLockRequest, openTimeoutMs_, deadline);
  hs::Header reply;
  if (st == VI_SUCCESS) st = awaitAsync(hs::kAsyncLockResponse, deadline, &reply);
  if (st != VI_SUCCESS)
    return st == VI_ERROR_ABORT || st == VI_ERROR_IO ? st : VI_ERROR_RSRC_NFOUND;
  if (reply.type == hs::kError) return errorStatus(reply.control);
  if (reply.control == hs::kLockGranted) {
    locked_ = true;
    return VI_SUCCESS;
  }
  return reply.control == hs::kLockFailed ? VI_ERROR_RSRC_LOCKED : VI_ERROR_IO;
}

void HislipTransport::closeChannels() {
  for (Channel* channel : {&sync_, &async_}) {
    if (channel->fd.valid()) ::shutdown(channel->fd.get(), SHUT_RDWR);
    channel->fd.reset();
    channel->resetInput();
  }
}

ViStatus HislipTransport::giveUp(ViStatus status) {
  closeChannels();
  const bool ours = status == VI_ERROR_TMO || status == VI_ERROR_ABORT;
  state_ = ours && endpoint_ ? State::outOfStep : State::lost;
  return status;
}

ViStatus HislipTransport::usable() {
  if (cancel_.raised()) return VI_ERROR_ABORT;
  if (state_ == State::up) return VI_SUCCESS;
  if (state_ == State::lost) return VI_ERROR_CONN_LOST;
  const ViStatus st = connectAndInitialize();
  if (st == VI_SUCCESS) return VI_SUCCESS;
  state_ = State::outOfStep;  // the operation after this one tries again
  return st == VI_ERROR_ABORT ? st : VI_ERROR_CONN_LOST;
}

void HislipTransport::resetMessageIds() {
  messageId_ = hs::kFirstMessageId;
  lastSentId_ = hs::kFirstMessageId - 2;
  rmtDelivered_ = false;
}

void HislipTransport::dropHeld() {
  held_.clear();
  held_.shrink_to_fit();
  heldPos_ = 0;
  heldOurs_ = false;
}

void HislipTransport::abandonUnreadResponse() {
  if (overlapped_) return;  // there the instrument keeps every response
  dropHeld();
  // The rest of a payload arriving now is skipped by the next read.
  sync_.delivering = false;
  sync_.holding = false;
}

// ---- operations --------------------------------------------------------------

// The Data messages of a write go to the kernel in gather writes of up to
// kWriteBatch messages, each header in front of its stretch of the
// caller's bytes, as a raw socket sends its pieces. The timeout bounds
// each wait for room, so a long block to an instrument that keeps taking
// it is never cut off.
ViStatus HislipTransport::write(const ConstBuffer* parts, std::size_t count, bool end,
                                ViUInt32 timeoutMs, std::size_t* sent) {
  *sent = 0;
  if (ViStatus st = usable(); st != VI_SUCCESS) return st;
  PartCursor cursor(parts, count);
  // With nothing to send, only an END needs a message (an empty DataEND).
  if (cursor.atEnd() && !end) return VI_SUCCESS;
  if (!messageOpen_) abandonUnreadResponse();
  std::size_t out = 0;
  ViStatus st = VI_SUCCESS;
  do {
    std::size_t batch = 0;
    st = sendDataMessages(cursor, end, timeoutMs, &batch);
    *sent += batch;
    out += batch;
  } while (st == VI_SUCCESS && !cursor.atEnd());
  if (st != VI_SUCCESS) {
    // Part of a message on the wire, or an earlier part of it without its
    // END: the instrument would take what comes next as its rest.
    if (out > 0 || messageOpen_ || st == VI_ERROR_CONN_LOST || st == VI_ERROR_IO) return giveUp(st);
    return st;
  }
  messageOpen_ = !end && (messageOpen_ || *sent != 0);
  return VI_SUCCESS;
}

// Up to kWriteBatch Data messages from the cursor, sent; *sent counts the
// payload bytes that left. Message IDs and RMT-delivered move on only for
// messages the kernel took whole.
ViStatus HislipTransport::sendDataMessages(PartCursor& cursor, bool end, ViUInt32 timeoutMs,
                                           std::size_t* sent) {
  *sent = 0;
  const std::size_t most = static_cast<std::size_t>(std::min<std::uint64_t>(maxPayload_, SIZE_MAX));
  std::array<std::array<std::uint8_t, hs::kHeaderSize>, kWriteBatch> heads;
  std::array<std::size_t, kWriteBatch> sizes;
  std::vector<ConstBuffer> wire;
  std::vector<ConstBuffer> chunk;
  std::uint32_t id = messageId_;
  bool rmt = rmtDelivered_;
  std::size_t messages = 0;
  do {
    const std::size_t size = cursor.take(most, &chunk);
    cursor.advance(size);
    const bool last = end && cursor.atEnd();
    hs::putHeader(
        {last ? hs::kDataEnd : hs::kData, rmt ? hs::kRmtDelivered : std::uint8_t{0}, id, size},
        heads[messages].data());
    sizes[messages] = size;
    wire.push_back({heads[messages].data(), hs::kHeaderSize});
    wire.insert(wire.end(), chunk.begin(), chunk.end());
    rmt = false;
    id = hs::nextMessageId(id);
    ++messages;
  } while (!cursor.atEnd() && messages < kWriteBatch);

  std::size_t out = 0;
  const ViStatus st = sendAll(sync_.fd.get(), wire.data(), wire.size(),
                              Deadline::forEachWait(timeoutMs), &cancel_, &out);
  if (st != VI_SUCCESS) {
    // The payload bytes that left, for the caller's count.
    for (std::size_t i = 0, left = out; i < messages && left > hs::kHeaderSize; ++i) {
      const std::size_t taken = std::min(sizes[i], left - hs::kHeaderSize);
      *sent += taken;
      left -= hs::kHeaderSize + taken;
    }
    return st;
  }
  rmtDelivered_ = false;
  lastSentId_ = id - 2;
  messageId_ = id;
  for (std::size_t i = 0; i < messages; ++i) *sent += sizes[i];
  return VI_SUCCESS;
}

// A message that has arrived whole on the synchronous channel, other than
// our response's data.
ViStatus HislipTransport::syncMessageDone(const hs::Header& header, bool* ended) {
  *ended = false;
  switch (header.type) {
    case hs::kData:
    case hs::kDataEnd:
    case hs::kInterrupted: return VI_SUCCESS;  // a stale response, or word that one was dropped
    case hs::kError: *ended = true; return errorStatus(header.control);
    case hs::kFatalError: *ended = true; return giveUp(VI_ERROR_CONN_LOST);
    default: return VI_SUCCESS;  // vendor messages and anything else: passed over
  }
}

void HislipTransport::handOutHeld(unsigned char* data, std::size_t capacity, std::size_t* got) {
  const std::size_t n = std::min(held_.size() - heldPos_, capacity - *got);
  std::memcpy(data + *got, held_.data() + heldPos_, n);
  *got += n;
  heldPos_ += n;
  if (heldPos_ == held_.size()) dropHeld();
}

ViStatus HislipTransport::holdPayload(const Deadline& deadline) {
  Channel& c = sync_;
  while (c.payloadLeft > 0) {
    const std::size_t have = held_.size();
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(c.payloadLeft, kSkipChunk));
    held_.resize(have + want);
    std::size_t n = 0;
    const ViStatus st = recvSome(c.fd.get(), held_.data() + have, want, deadline, &cancel_, &n);
    held_.resize(have + n);
    if (st != VI_SUCCESS) return st;
    c.payloadLeft -= n;
    if (c.payloadLeft > 0 && deadline.expired()) return VI_ERROR_TMO;
  }
  c.holding = false;
  // Too much to be a stale response's tail: ours, as far as we can tell.
  if (held_.size() >= kHeldLimit) heldOurs_ = true;
  return VI_SUCCESS;
}

ViStatus HislipTransport::takeSyncHeader() {
  Channel& c = sync_;
  const hs::Header& h = c.current;
  const bool isData = h.type == hs::kData || h.type == hs::kDataEnd;
  if (!isData) {
    if (h.length > kControlPayloadLimit) return giveUp(VI_ERROR_IO);
    // The response the held data belonged to was cut short.
    if (h.type == hs::kInterrupted) dropHeld();
    return VI_SUCCESS;
  }
  if (h.length > kOurMaxMessage) return giveUp(VI_ERROR_IO);
  const bool ours = overlapped_ || h.parameter == lastSentId_;
  if (h.parameter == hs::kAnyMessageId && h.type == hs::kData && !overlapped_) {
    c.holding = true;
  } else if (ours || h.parameter == hs::kAnyMessageId) {
    // What was held back came just before a message of this response.
    if (!held_.empty()) heldOurs_ = true;
    c.delivering = true;
  } else {
    dropHeld();  // the end of a response to a message we have moved past
  }
  return VI_SUCCESS;
}

ViStatus HislipTransport::read(unsigned char* data, std::size_t capacity, std::size_t* got,
                               bool* end, ViUInt32 timeoutMs) {
  *got = 0;
  *end = false;
  if (ViStatus st = usable(); st != VI_SUCCESS) return st;
  const Deadline deadline = Deadline::after(timeoutMs);
  // Bytes already in the caller's buffer go back with the time-out.
  auto failed = [&](ViStatus st) {
    return st == VI_ERROR_TMO || st == VI_ERROR_ABORT
               ? st
               : giveUp(st == VI_ERROR_IO ? st : VI_ERROR_CONN_LOST);
  };
  Channel& c = sync_;
  while (*got < capacity) {
    if (heldOurs_) {
      handOutHeld(data, capacity, got);
      continue;
    }
    if (c.delivering) {
      while (c.payloadLeft > 0 && *got < capacity) {
        std::size_t n = 0;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(c.payloadLeft, capacity - *got));
        if (ViStatus st = recvSome(c.fd.get(), data + *got, want, deadline, &cancel_, &n);
            st != VI_SUCCESS)
          return failed(st);
        *got += n;
        c.payloadLeft -= n;
        if (c.payloadLeft > 0 && *got < capacity && deadline.expired()) return VI_ERROR_TMO;
      }
      if (c.payloadLeft > 0) return VI_SUCCESS;  // the caller's buffer is full
      c.delivering = false;
      if (c.current.type == hs::kDataEnd) {
        rmtDelivered_ = true;
        *end = true;
        return VI_SUCCESS;
      }
      continue;
    }
    if (c.holding) {
      if (ViStatus st = holdPayload(deadline); st != VI_SUCCESS) return failed(st);
      continue;
    }
    if (c.payloadLeft == 0) {
      // Between messages: a stream of stale ones must not hold the read.
      if (deadline.expired()) return VI_ERROR_TMO;
      if (ViStatus st = receiveHeader(c, deadline); st != VI_SUCCESS) return failed(st);
      if (ViStatus st = takeSyncHeader(); st != VI_SUCCESS) return st;
      if (c.delivering || c.holding) continue;
    }
    if (ViStatus st = skipPayload(c, deadline); st != VI_SUCCESS) return failed(st);
    bool ended = false;
    const ViStatus st = syncMessageDone(c.current, &ended);
    c.current = hs::Header{};
    if (ended) return st;
  }
  return VI_SUCCESS;
}

// The status byte comes on the asynchronous channel, past any response
// still queued on the synchronous one. The query names the last message
// we sent, the one whose effects the status byte should include (the
// same ID a lock release carries); naming the next one could make an
// instrument wait for a message that never comes.
ViStatus HislipTransport::readStb(ViUInt16* stb, ViUInt32 timeoutMs) {
  if (ViStatus st = usable(); st != VI_SUCCESS) return st;
  const Deadline deadline = Deadline::after(timeoutMs);
  ViStatus st =
      sendControl(async_, hs::kAsyncStatusQuery,
                  rmtDelivered_ ? hs::kRmtDelivered : std::uint8_t{0}, lastSentId_, deadline);
  // Said once: the instrument now knows, and the next Data or DataEND
  // saying it again would claim a response it never sent.
  if (st == VI_SUCCESS) rmtDelivered_ = false;
  hs::Header reply;
  if (st == VI_SUCCESS) st = awaitAsync(hs::kAsyncStatusResponse, deadline, &reply);
  if (st != VI_SUCCESS) return giveUp(st);
  // An Error answers the query too: the channel is in step.
  if (reply.type == hs::kError) return errorStatus(reply.control);
  *stb = reply.control;
  return VI_SUCCESS;
}

ViStatus HislipTransport::drainSyncUntilClearAcknowledged(const Deadline& deadline,
                                                          std::uint8_t* features) {
  Channel& c = sync_;
  for (;;) {
    if (ViStatus st = skipPayload(c, deadline); st != VI_SUCCESS) return st;
    c.delivering = false;
    c.holding = false;
    // Stale data that never stops coming cannot hold the clear past its time.
    if (deadline.expired()) return VI_ERROR_TMO;
    if (ViStatus st = receiveHeader(c, deadline); st != VI_SUCCESS) return st;
    if (c.current.type == hs::kDeviceClearAcknowledge) {
      *features = c.current.control;
      return skipPayload(c, deadline);
    }
    if (c.current.type == hs::kFatalError) return VI_ERROR_CONN_LOST;
    if (c.current.type != hs::kData && c.current.type != hs::kDataEnd &&
        c.current.length > kControlPayloadLimit)
      return VI_ERROR_IO;
  }
}

// The device clear: the instrument is told on the asynchronous channel and
// acknowledges; then everything still on the synchronous channel up to its
// DeviceClearAcknowledge is dropped, and message IDs start afresh. The
// acknowledgement's control code is the mode agreed: synchronized, which
// we ask for, unless the instrument offers only overlapped mode.
ViStatus HislipTransport::clear(ViUInt32 timeoutMs) {
  if (ViStatus st = usable(); st != VI_SUCCESS) return st;
  const Deadline deadline = Deadline::after(timeoutMs);
  hs::Header reply;
  ViStatus st = sendControl(async_, hs::kAsyncDeviceClear, 0, 0, deadline);
  if (st == VI_SUCCESS) st = awaitAsync(hs::kAsyncDeviceClearAcknowledge, deadline, &reply);
  if (st == VI_SUCCESS && reply.type == hs::kError) return errorStatus(reply.control);
  // Our feature request: synchronized mode, nothing else.
  if (st == VI_SUCCESS) st = sendControl(sync_, hs::kDeviceClearComplete, 0, 0, deadline);
  std::uint8_t features = 0;
  if (st == VI_SUCCESS) st = drainSyncUntilClearAcknowledged(deadline, &features);
  if (st != VI_SUCCESS) return giveUp(st);
  resetMessageIds();
  messageOpen_ = false;
  dropHeld();
  overlapped_ = (features & hs::kOverlapped) != 0;
  return VI_SUCCESS;
}

ViStatus HislipTransport::getAttribute(ViAttr attr, void* out) {
  switch (attr) {
    case VI_ATTR_TCPIP_IS_HISLIP: {
      const ViBoolean yes = VI_TRUE;
      std::memcpy(out, &yes, sizeof yes);
      return VI_SUCCESS;
    }
    case VI_ATTR_TCPIP_HISLIP_OVERLAP_EN: {
      const ViBoolean mode = overlapped_ ? VI_TRUE : VI_FALSE;
      std::memcpy(out, &mode, sizeof mode);
      return VI_SUCCESS;
    }
    case VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB: {
      const ViUInt32 kb = static_cast<ViUInt32>(kOurMaxMessage / 1024);
      std::memcpy(out, &kb, sizeof kb);
      return VI_SUCCESS;
    }
    default: return VI_ERROR_NSUP_ATTR;
  }
}

// The lock goes back before the channels close. After a cut-off call, or
// with the channels gone, there is nothing to wait for: closing the
// session frees its lock on the instrument.
ViStatus HislipTransport::close() {
  ViStatus st = VI_SUCCESS;
  if (state_ == State::up && locked_ && !cancel_.raised()) {
    const Deadline deadline = Deadline::after(kNetworkStepMs);
    st = sendControl(async_, hs::kAsyncLock, hs::kLockRelease, lastSentId_, deadline);
    hs::Header reply;
    if (st == VI_SUCCESS) st = awaitAsync(hs::kAsyncLockResponse, deadline, &reply);
    // 2 is what some instruments answer for any release.
    if (st == VI_SUCCESS &&
        (reply.type == hs::kError ||
         (reply.control != hs::kLockGranted && reply.control != hs::kLockSharedReleased)))
      st = VI_ERROR_CLOSING_FAILED;
  }
  locked_ = false;
  closeChannels();
  state_ = State::lost;
  return st == VI_SUCCESS ? VI_SUCCESS : VI_ERROR_CLOSING_FAILED;
}

ViStatus openHislip(const ResourceName& name, const OpenRequest& request,
                    std::unique_ptr<Transport>* out) {
  auto transport =
      std::make_unique<HislipTransport>(Endpoint{name.host, name.port}, hislipSubAddress(name),
                                        request.exclusive, request.openTimeoutMs);
  if (!transport->cancellable()) return VI_ERROR_ALLOC;
  const ViStatus st = transport->connectAndInitialize();
  if (st != VI_SUCCESS) return st;
  *out = std::move(transport);
  return VI_SUCCESS;
}

// The sub-address without the port, which is keyed on its own.
std::string hislipLockKey(const ResourceName& name) {
  return "hislip|" + tcpipHostKey(name) + "|" + std::to_string(name.port) + "|" +
         lowerCase(hislipSubAddress(name));
}

ViStatus hislipNameAttribute(const ResourceName& name, ViAttr attr, void* out) {
  return tcpipNameAttribute(name, {.port = true, .device = true}, attr, out);
}

void hislipInstruments(const FindRequest& request, std::vector<std::string>* out) {
  appendMdnsNames(request, {MdnsServiceType::hislip}, out);
}

}  // namespace

const TransportRow kHislipTransport = {
    .title = "HiSLIP",
    .kind = ResourceName::Kind::hislip,
    .open = openHislip,
    .lockKey = hislipLockKey,
    .enumerate = hislipInstruments,
    .unavailable = nullptr,
    .nameAttribute = hislipNameAttribute,
};

ViStatus initHislipTransport(FileDescriptor sync, FileDescriptor async,
                             const std::string& subAddress, bool exclusive, ViUInt32 openTimeoutMs,
                             std::unique_ptr<Transport>* out) {
  auto transport =
      std::make_unique<HislipTransport>(std::nullopt, subAddress, exclusive, openTimeoutMs);
  if (!transport->cancellable()) return VI_ERROR_ALLOC;
  const ViStatus st = transport->initialize(std::move(sync), std::move(async));
  if (st != VI_SUCCESS) return st;
  *out = std::move(transport);
  return VI_SUCCESS;
}

}  // namespace benchfw::visa
