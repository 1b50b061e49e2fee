#include "sim/fronts/hislip/hislip_server.h"

#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "sim/core/dialogue_log.h"
#include "sim/core/session.h"

namespace benchfw::sim {

namespace hs = wire::hislip;
using std::chrono::milliseconds;

// One client's HiSLIP session, shared by the threads of its two channels.
struct HislipLink {
  std::uint16_t sessionId = 0;
  std::string name;  // the synchronous channel's connection, for the log
  std::unique_ptr<Session> session;
  std::atomic<bool> gone{false};   // either channel has ended: both go
  std::atomic<bool> reset{false};  // ...with a reset (the fault)
  std::atomic<bool> asyncAttached{false};
  std::atomic<bool> clearing{false};  // between AsyncDeviceClear and DeviceClearComplete
  std::atomic<std::uint64_t> clientMax{1u << 20};  // what the client takes in one message
  // The ID of the last Data, DataEND or Trigger message taken in whole on
  // the synchronous channel (the one before the first after a clear).
  std::atomic<std::uint32_t> lastMessageId{wire::hislip::kFirstMessageId - 2};
  // A DataEND has gone out since the client last said RMT-delivered
  // (--hislip-rmt-check).
  std::atomic<bool> responseSent{false};
  // The message whose arrival threw an unsent response away, for the
  // asynchronous channel's AsyncInterrupted (--hislip-interrupted; 0: none due).
  std::atomic<bool> asyncInterruptedDue{false};
  std::atomic<std::uint32_t> interruptedBy{0};
};

namespace {

// Long waits (a status byte held back, a lock) look at the session's fate this often.
constexpr milliseconds kWaitSlice{10};
// Payloads other than message data (sub-address, sizes, lock names, error
// texts) are short; a longer one is no client of ours.
constexpr std::uint64_t kControlPayloadLimit = 64 * 1024;
// Bytes of a Data message taken off the socket at a time, and the largest
// response message sent.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint16_t kServerVendor = ('B' << 8) | 'L';
// How long a status query or a lock release waits for the synchronous
// channel to catch up with the message it names.
constexpr milliseconds kCatchUpBound{2000};

bool sendMessage(int fd, const hs::Header& header, const void* payload = nullptr) {
  std::uint8_t head[hs::kHeaderSize];
  hs::putHeader(header, head);
  const wire::ConstBuffer parts[] = {
      {head, sizeof head},
      {static_cast<const unsigned char*>(payload), static_cast<std::size_t>(header.length)}};
  return ServerBase::sendAll(fd, {parts, header.length ? 2u : 1u});
}

bool sendText(int fd, std::uint8_t type, std::uint8_t code, const std::string& text) {
  return sendMessage(fd, {type, code, 0, text.size()}, text.data());
}

std::string idText(std::uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(id));
  return text;
}

}  // namespace

bool HislipServer::bind(const std::string& address, std::string* error) {
  if (!useAddress(address, error)) return false;
  port_ = addStreamPort(options_.port, "hislip");
  if (port_ < 0) {
    *error = "cannot bind HiSLIP to " + endpointText(address, options_.port) + ": " +
             std::strerror(errno);
    return false;
  }
  return true;
}

std::shared_ptr<HislipLink> HislipServer::newLink(const std::string& name) {
  auto link = std::make_shared<HislipLink>();
  link->name = name;
  link->session = std::make_unique<Session>(instrument_, name, ResponseMode::polled);
  std::lock_guard lock(linksMutex_);
  do {
    link->sessionId = nextSessionId_++;
  } while (link->sessionId == 0 || links_.count(link->sessionId));
  links_.emplace(link->sessionId, link);
  return link;
}

std::shared_ptr<HislipLink> HislipServer::attachAsync(std::uint16_t sessionId) {
  std::lock_guard lock(linksMutex_);
  const auto it = links_.find(sessionId);
  if (it == links_.end() || it->second->asyncAttached.exchange(true)) return nullptr;
  return it->second;
}

HislipServer::LeaveLink::~LeaveLink() {
  link.gone = true;
  server.instrument_.deviceLock().unlock(&link);
  if (forgetSession) server.forget(link.sessionId);
}

void HislipServer::forget(std::uint16_t sessionId) {
  std::lock_guard lock(linksMutex_);
  links_.erase(sessionId);
}

// A message type this instrument does not know gets an Error; the session
// goes on.
bool HislipServer::answerNotUnderstood(Connection& c, std::uint8_t type) {
  instrument_.log().line(c.name, hs::typeName(type) + " not understood");
  return sendText(
      c.fd, hs::kError,
      type >= hs::kFirstVendorType ? hs::kErrorUnknownVendorMessage : hs::kErrorUnknownType,
      "message type not understood");
}

// ---- receiving ---------------------------------------------------------------

bool HislipServer::receiveExact(Connection& c, const HislipLink* link, std::uint8_t* out,
                                std::size_t size, Ending* why) {
  std::size_t got = 0;
  while (got < size) {
    if (c.dropRequested || stopping()) {
      *why = {"dropped by the instrument"};
      return false;
    }
    const Received taken = receiveSome(c.fd, out + got, size - got);
    switch (taken.kind) {
      case Received::Kind::quiet:
        // What the client sent before it closed the other channel is still
        // taken: only a quiet channel follows the other one out.
        if (!link) continue;
        if (link->gone) {
          *why = {"the session's other channel ended", link->reset};
          return false;
        }
        if (auto quiet = idle(c)) {
          *why = *quiet;
          return false;
        }
        continue;
      case Received::Kind::retry: continue;
      case Received::Kind::closed:
      case Received::Kind::failed: *why = receiveEnded(taken); return false;
      case Received::Kind::data: break;
    }
    got += taken.size;
    busy(c);
  }
  return true;
}

bool HislipServer::receiveHeader(Connection& c, const HislipLink* link, hs::Header* header,
                                 Ending* why) {
  std::uint8_t head[hs::kHeaderSize];
  if (!receiveExact(c, link, head, sizeof head, why)) return false;
  if (hs::getHeader(head, header)) return true;
  instrument_.log().line(
      c.name, "poorly formed header " + DialogueLog::quote(std::string_view(
                                            reinterpret_cast<const char*>(head), sizeof head)));
  sendText(c.fd, hs::kFatalError, hs::kFatalBadHeader, "poorly formed message header");
  *why = {"poorly formed header"};
  return false;
}

bool HislipServer::receiveControlPayload(Connection& c, const HislipLink* link,
                                         const hs::Header& header, std::string* payload,
                                         Ending* why) {
  if (header.length > kControlPayloadLimit) {
    sendText(c.fd, hs::kFatalError, hs::kFatalUnidentified, "payload too long");
    *why = {hs::typeName(header.type) + " payload too long"};
    return false;
  }
  payload->resize(static_cast<std::size_t>(header.length));
  return receiveExact(c, link, reinterpret_cast<std::uint8_t*>(payload->data()), payload->size(),
                      why);
}

bool HislipServer::skipPayload(Connection& c, const HislipLink* link, std::uint64_t length,
                               Ending* why) {
  std::vector<std::uint8_t> scratch(
      static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunk)));
  while (length > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, scratch.size()));
    if (!receiveExact(c, link, scratch.data(), n, why)) return false;
    length -= n;
  }
  return true;
}

// ---- the first message decides the channel -----------------------------------

ServerBase::Ending HislipServer::serve(Connection& c) {
  instrument_.log().line(c.name, "connected from " + c.peer);
  hs::Header header;
  Ending why;
  std::string payload;
  if (!receiveHeader(c, nullptr, &header, &why)) return why;
  if (header.type == hs::kInitialize || header.type == hs::kAsyncInitialize) {
    if (!receiveControlPayload(c, nullptr, header, &payload, &why)) return why;
    if (header.type == hs::kInitialize) return serveSync(c, header, payload);
    return serveAsync(c, header);
  }
  instrument_.log().line(c.name, hs::typeName(header.type) + " before Initialize");
  sendText(c.fd, hs::kFatalError, hs::kFatalBadInitialization,
           "Initialize or AsyncInitialize expected");
  return {"not initialized"};
}

// ---- the synchronous channel -------------------------------------------------

ServerBase::Ending HislipServer::serveSync(Connection& c, const hs::Header& initialize,
                                           const std::string& subAddress) {
  // The sub-address is the client's bytes: quoted, so it cannot forge a log line.
  if (strcasecmp(subAddress.c_str(), "hislip0") != 0 || subAddress.size() != 7) {
    instrument_.log().line(
        c.name, "Initialize refused: sub-address=" + DialogueLog::quote(subAddress) + " unknown");
    sendText(c.fd, hs::kFatalError, hs::kFatalUnidentified, "unknown sub-address");
    return {"unknown sub-address"};
  }
  const std::shared_ptr<HislipLink> link = newLink(c.name);
  const LeaveLink leave{*this, *link, true};
  instrument_.log().line(c.name, "Initialize sub-address=\"hislip0\" version=" +
                                     std::to_string(hs::upperHalf(initialize.parameter) >> 8) +
                                     "." +
                                     std::to_string(hs::upperHalf(initialize.parameter) & 0xFF) +
                                     " session=" + std::to_string(link->sessionId));
  // We speak 1.0 whatever the client offers, in synchronized mode unless
  // told to offer only overlapped.
  const std::uint8_t mode = options_.overlappedOnly ? hs::kOverlapped : std::uint8_t{0};
  if (!sendMessage(c.fd, {hs::kInitializeResponse, mode,
                          hs::joinHalves(hs::kVersion10, link->sessionId), 0}))
    return {"send failed"};

  Session& session = *link->session;
  std::uint32_t replyId = hs::kFirstMessageId - 2;
  std::vector<std::uint8_t> buffer(kChunk);
  bool messageOpen = false;  // a Data has come without the DataEND that ends its message
  for (;;) {
    if (c.dropRequested || stopping() || !session.alive()) {
      link->reset = session.resetRequested();
      return {"dropped by the instrument", link->reset};
    }
    Ending why;
    if (!sendReady(c, *link, replyId, &why)) {
      link->reset = why.reset;
      return why;
    }
    if (!readable(c.fd)) {
      // Nothing arrived for a tick.
      if (link->gone) return {"the session's asynchronous channel ended", link->reset};
      if (session.responsePending() || link->clearing) busy(c);
      if (auto quiet = idle(c)) return *quiet;
      continue;
    }
    hs::Header h;
    if (!receiveHeader(c, link.get(), &h, &why)) return why;
    switch (h.type) {
      case hs::kData:
      case hs::kDataEnd:
        if (!link->asyncAttached) {
          sendText(c.fd, hs::kFatalError, hs::kFatalChannelsNotReady,
                   "the asynchronous channel is not initialized");
          return {"data before the asynchronous channel"};
        }
        if (!messageOpen && !messageStarting(c, *link, h)) return {"send failed"};
        if (!receiveData(c, *link, h, buffer, &replyId, &why)) return why;
        messageOpen = h.type == hs::kData;
        break;
      case hs::kDeviceClearComplete: {
        if (!skipPayload(c, link.get(), h.length, &why)) return why;
        // Whatever came between the two halves of the clear is dropped too.
        session.deviceClear();
        link->clearing = false;
        replyId = hs::kFirstMessageId - 2;
        link->lastMessageId = replyId;
        link->responseSent = false;
        messageOpen = false;
        instrument_.log().line(c.name, "DeviceClearComplete features=" + std::to_string(h.control));
        // The one mode we offer, whatever the client asked for.
        if (!sendMessage(c.fd, {hs::kDeviceClearAcknowledge, mode, 0, 0})) return {"send failed"};
        break;
      }
      case hs::kTrigger:
        if (!messageStarting(c, *link, h)) return {"send failed"};
        if (!skipPayload(c, link.get(), h.length, &why)) return why;
        instrument_.log().line(c.name, "Trigger id=" + idText(h.parameter) + " (ignored)");
        link->lastMessageId = h.parameter;
        break;
      default:
        if (!skipPayload(c, link.get(), h.length, &why)) return why;
        answerNotUnderstood(c, h.type);
        break;
    }
  }
}

// The first Data, DataEND or Trigger of a client's message, before the
// session sees its bytes: the RMT-delivered check, and the Interrupted
// that says an unsent response is being thrown away (the session queues
// its -410 itself). False when Interrupted could not be sent.
bool HislipServer::messageStarting(Connection& c, HislipLink& link, const hs::Header& h) {
  checkRmtDelivered(c, link, h, true);
  if (!options_.interrupted || !link.session->responsePending()) return true;
  instrument_.log().line(c.name, "Interrupted id=" + idText(h.parameter));
  link.interruptedBy = h.parameter;
  link.asyncInterruptedDue = true;
  return sendMessage(c.fd, {hs::kInterrupted, 0, h.parameter, 0});
}

// A strict instrument in synchronized mode holds the client to what it
// sent: a new message must say RMT-delivered exactly when a response went
// out since the client last said so; a status query may say it early.
// When they disagree the query is counted as interrupted.
void HislipServer::checkRmtDelivered(Connection& c, HislipLink& link, const hs::Header& h,
                                     bool newMessage) {
  if (!options_.rmtCheck || options_.overlappedOnly) return;
  const bool said = (h.control & hs::kRmtDelivered) != 0;
  if (!newMessage && !said) return;
  const bool sent = link.responseSent.exchange(false);
  if (said == sent) return;
  instrument_.log().line(c.name, hs::typeName(h.type) +
                                     (said ? " RMT-delivered without a response"
                                           : " without RMT-delivered after a response") +
                                     ": query interrupted");
  instrument_.pushError({-410, "Query INTERRUPTED"});
}

// One Data or DataEND message: logged, then its payload handed to the
// session as it arrives; a message too large for us is refused whole.
bool HislipServer::receiveData(Connection& c, HislipLink& link, const hs::Header& h,
                               std::vector<std::uint8_t>& buffer, std::uint32_t* replyId,
                               Ending* why) {
  const bool end = h.type == hs::kDataEnd;
  if (h.length > options_.maxMessage) {
    instrument_.log().line(c.name, hs::typeName(h.type) + " len=" + std::to_string(h.length) +
                                       " id=" + idText(h.parameter) + " refused: too large");
    if (!skipPayload(c, &link, h.length, why)) return false;
    link.lastMessageId = h.parameter;
    sendText(c.fd, hs::kError, hs::kErrorTooLarge, "message too large");
    return true;
  }
  // A response carries the ID of the message that ended its query.
  if (end) *replyId = h.parameter;
  std::uint64_t left = h.length;
  do {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    if (n > 0 && !receiveExact(c, &link, buffer.data(), n, why)) return false;
    left -= n;
    if (left == 0) {
      // One parseable line per message, once it is all here and before
      // the instrument acts on it: the e2e tests rebuild each program
      // message's pieces and END placement from these.
      std::string text = hs::typeName(h.type) + " len=" + std::to_string(h.length) +
                         " end=" + (end ? "1" : "0") + " id=" + idText(h.parameter);
      if (n > 0)
        text += " last=" + DialogueLog::quote(
                               std::string_view(reinterpret_cast<const char*>(&buffer[n - 1]), 1));
      if (link.clearing) text += " (dropped: device clear)";
      instrument_.log().line(c.name, text);
    }
    if (link.clearing) continue;
    if (!link.session->deliver(buffer.data(), n, end && left == 0)) {
      *why = {"dropped by the instrument", link.session->resetRequested()};
      link.reset = why->reset;
      return false;
    }
  } while (left > 0);
  link.lastMessageId = h.parameter;
  return true;
}

// Sends every response that is ready, in messages the client takes: Data,
// and DataEND for the piece that ends with the response's line feed (a
// response that lacks it, by a fault, never ends).
bool HislipServer::sendReady(Connection& c, HislipLink& link, std::uint32_t replyId, Ending* why) {
  const std::uint64_t clientMax = link.clientMax;
  const std::size_t most = static_cast<std::size_t>(std::clamp<std::uint64_t>(
      clientMax > hs::kHeaderSize ? clientMax - hs::kHeaderSize : 1, 1, kChunk));
  std::vector<std::uint8_t> piece(most);
  while (!link.clearing && (link.session->statusByte() & kMavBit)) {
    const Session::ReadResult r = link.session->readResponse(piece.data(), most, milliseconds(0));
    if (r.status == Session::ReadResult::Status::dead) {
      *why = {"dropped by the instrument", link.session->resetRequested()};
      return false;
    }
    if (r.status != Session::ReadResult::Status::ok) return true;
    const bool end = r.end && r.size > 0 && piece[r.size - 1] == '\n';
    const std::uint32_t id = end || !options_.interrupted ? replyId : hs::kAnyMessageId;
    if (end) link.responseSent = true;
    if (!sendMessage(c.fd, {end ? hs::kDataEnd : hs::kData, 0, id, r.size}, piece.data())) {
      *why = {"send failed"};
      return false;
    }
    busy(c);
  }
  return true;
}

// ---- the asynchronous channel ------------------------------------------------

ServerBase::Ending HislipServer::serveAsync(Connection& c, const hs::Header& initialize) {
  const std::uint16_t sessionId = hs::lowerHalf(initialize.parameter);
  const std::shared_ptr<HislipLink> link = attachAsync(sessionId);
  if (!link) {
    instrument_.log().line(c.name,
                           "AsyncInitialize refused: no session " + std::to_string(sessionId));
    sendText(c.fd, hs::kFatalError, hs::kFatalBadInitialization, "no such session");
    return {"no such session"};
  }
  const LeaveLink leave{*this, *link, false};
  instrument_.log().line(
      c.name, "AsyncInitialize session=" + std::to_string(sessionId) + " (" + link->name + ")");
  if (!sendMessage(c.fd, {hs::kAsyncInitializeResponse, 0, kServerVendor, 0}))
    return {"send failed"};
  for (;;) {
    if (c.dropRequested || stopping() || !link->session->alive())
      return {"dropped by the instrument", link->reset};
    // The asynchronous channel may rightly be quiet for as long as a
    // session lasts; the synchronous one's idle time-out ends both.
    if (link->asyncInterruptedDue.exchange(false) &&
        !sendMessage(c.fd, {hs::kAsyncInterrupted, 0, link->interruptedBy, 0}))
      return {"send failed"};
    if (!readable(c.fd)) {
      if (link->gone) return {"the session's synchronous channel ended", link->reset};
      continue;
    }
    hs::Header h;
    std::string payload;
    Ending why;
    if (!receiveHeader(c, link.get(), &h, &why)) return why;
    if (!receiveControlPayload(c, link.get(), h, &payload, &why)) return why;
    if (!answerAsync(c, *link, h, payload)) return {"send failed"};
  }
}

bool HislipServer::answerAsync(Connection& c, HislipLink& link, const hs::Header& h,
                               const std::string& payload) {
  Session& session = *link.session;
  switch (h.type) {
    case hs::kAsyncMaximumMessageSize: {
      if (payload.size() == 8)
        link.clientMax = hs::getU64(reinterpret_cast<const std::uint8_t*>(payload.data()));
      std::uint8_t ours[8];
      hs::putU64(options_.maxMessage, ours);
      instrument_.log().line(
          c.name, "AsyncMaximumMessageSize client=" + std::to_string(link.clientMax.load()) +
                      " ours=" + std::to_string(options_.maxMessage));
      return sendMessage(c.fd, {hs::kAsyncMaximumMessageSizeResponse, 0, 0, 8}, ours);
    }
    case hs::kAsyncLock:
      return sendMessage(c.fd, {hs::kAsyncLockResponse, answerLock(c, link, h, payload), 0, 0});
    case hs::kAsyncLockInfo: {
      const bool held = instrument_.deviceLock().lockedByOther(nullptr);
      return sendMessage(c.fd, {hs::kAsyncLockInfoResponse,
                                held ? std::uint8_t{1} : std::uint8_t{0}, held ? 1u : 0u, 0});
    }
    case hs::kAsyncStatusQuery: {
      // The status byte must include what the messages before the query did.
      catchUp(c, link, h.parameter);
      checkRmtDelivered(c, link, h, false);
      if (!statusDue(c, link)) return true;
      return sendMessage(c.fd, {hs::kAsyncStatusResponse, session.statusByte(), 0, 0});
    }
    case hs::kAsyncDeviceClear:
      // The synchronous channel drops what it gets until DeviceClearComplete.
      link.clearing = true;
      session.deviceClear();
      instrument_.log().line(c.name, "AsyncDeviceClear");
      return sendMessage(c.fd, {hs::kAsyncDeviceClearAcknowledge, 0, 0, 0});
    case hs::kAsyncRemoteLocalControl:
      return sendMessage(c.fd, {hs::kAsyncRemoteLocalResponse, 0, 0, 0});
    default: return answerNotUnderstood(c, h.type);
  }
}

// The exclusive lock is the instrument's device lock, shared with VXI-11
// links. Shared (named) locks are not offered.
std::uint8_t HislipServer::answerLock(Connection& c, HislipLink& link, const hs::Header& h,
                                      const std::string& payload) {
  DeviceLock& lock = instrument_.deviceLock();
  if (h.control == hs::kLockRelease) {
    catchUp(c, link, h.parameter);
    const bool released = lock.unlock(&link);
    instrument_.log().line(c.name, released ? "lock released" : "lock release without a lock");
    return released ? hs::kLockGranted : hs::kLockError;
  }
  if (!payload.empty()) {
    instrument_.log().line(c.name, "shared lock " + DialogueLog::quote(payload) + " refused");
    return hs::kLockFailed;
  }
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(h.parameter);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (lock.lock(&link, std::clamp(left, milliseconds(0), kWaitSlice))) {
      instrument_.log().line(c.name, "lock granted");
      return hs::kLockGranted;
    }
    if (left <= kWaitSlice || link.gone || c.dropRequested || stopping()) {
      instrument_.log().line(c.name, "lock refused: held by another client");
      return hs::kLockFailed;
    }
  }
}

// A request on the asynchronous channel overtakes the messages sent before
// it on the synchronous one; it names the last of them, and waits (bounded)
// until that one has been taken.
void HislipServer::catchUp(Connection& c, HislipLink& link, std::uint32_t messageId) {
  const auto until = std::chrono::steady_clock::now() + kCatchUpBound;
  while (link.lastMessageId != messageId && !link.gone && !c.dropRequested && !stopping() &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(milliseconds(1));
}

// The delay-reply fault on *STB? holds the status query back too: its
// answer comes late (this channel answers nothing else meanwhile) or never.
bool HislipServer::statusDue(Connection& c, HislipLink& link) {
  const ResponseFault fault = instrument_.faults().serialPoll();
  if (!fault.never && fault.delay.count() == 0) return true;
  instrument_.log().line(c.name, heldBackText("AsyncStatusQuery", fault));
  const auto until = std::chrono::steady_clock::now() + fault.delay;
  auto abandoned = [&] { return link.gone || c.dropRequested || stopping(); };
  while (!fault.never && std::chrono::steady_clock::now() < until && !abandoned()) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        until - std::chrono::steady_clock::now(), kWaitSlice));
  }
  return !fault.never && !abandoned();
}

}  // namespace benchfw::sim
