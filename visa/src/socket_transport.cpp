// Raw SCPI over a TCP socket (the instrument's "SOCKET" port, often 5025).
//
// A socket carries bytes and nothing else: there is no END indicator, no
// serial poll and no device clear on the wire. Messages are therefore
// framed by the termination character (line feed by default): a reply ends
// at the first one. The status byte is asked for with "*STB?" as a 488.2
// string exchange, and a clear only throws away input that has already
// arrived.
//
// Nothing on the wire says which reply answers which query, so a poll whose
// reply did not come in time leaves the stream out of step: the reply may
// still come, or never. Such a connection is dropped at once and the next
// operation makes a new one (SocketTransport::inStep).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "cancel_signal.h"
#include "socket_io.h"
#include "transport.h"

namespace benchfw::visa {
namespace {

// How long a TCP connect may take, whatever the open timeout (which bounds
// only the wait for a lock within this process). Long enough for a LAN
// round trip and a retransmitted SYN, short enough for the updater's retry
// loop while an instrument restarts.
constexpr ViUInt32 kConnectBoundMs = 3000;

// Bytes taken from the kernel per recv(); replies are short, downloads go
// the other way.
constexpr std::size_t kReceiveChunk = 16 * 1024;

// Longest "*STB?" reply line we accept ("+255\r\n" and some spaces).
constexpr std::size_t kMaxStbReply = 32;

// Most unread input a status poll keeps for the caller while it looks for
// its own reply behind it. A poll that would need more gives up as it does
// at its timeout: an instrument that sends without end cannot make it read
// on, or hold memory, for as long as it likes.
constexpr std::size_t kMaxHeldInput = 1u << 20;

// "<digits>\n", optionally signed with '+' and padded with blanks or a CR.
bool parseStatusByteReply(std::string_view line, ViUInt16* stb) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  if (!line.empty() && line.front() == '+') line.remove_prefix(1);
  if (line.empty() || line.size() > 3) return false;
  unsigned value = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return false;
  *stb = static_cast<ViUInt16>(value);
  return true;
}

// Re-establishes the connection to the same instrument (a fresh socket in
// *fd), cut off by `cancel`; empty for a transport made on a socket it
// cannot reach again.
using Reconnect = std::function<ViStatus(FileDescriptor* fd, const CancelSignal* cancel)>;

class SocketTransport final : public Transport {
 public:
  SocketTransport(FileDescriptor fd, Reconnect reconnect)
      : fd_(std::move(fd)), reconnect_(std::move(reconnect)) {}

  ViStatus write(const ConstBuffer* parts, std::size_t count, bool /*end: no wire form*/,
                 ViUInt32 timeoutMs, std::size_t* sent) override {
    *sent = 0;
    if (ViStatus st = inStep(); st != VI_SUCCESS) return st;
    return sendAll(fd_.get(), parts, count, Deadline::forEachWait(timeoutMs), &cancel_, sent);
  }

  ViStatus read(unsigned char* data, std::size_t capacity, std::size_t* got, bool* end,
                ViUInt32 timeoutMs) override {
    return readUntilTerminator(data, capacity, got, end, Deadline::after(timeoutMs));
  }

  ViStatus readStb(ViUInt16* stb, ViUInt32 timeoutMs) override;

  ViStatus clear(ViUInt32 timeoutMs) override {
    received_.clear();
    receivedPos_ = 0;
    midLine_ = false;
    if (ViStatus st = inStep(); st != VI_SUCCESS) return st;
    return discardWaitingInput(fd_.get(), Deadline::after(timeoutMs), &cancel_);
  }

  ViStatus setAttribute(ViAttr attr, ViAttrState value) override {
    switch (attr) {
      case VI_ATTR_IO_PROT:
        if (value != VI_PROT_NORMAL && value != VI_PROT_4882_STRS) return VI_ERROR_NSUP_ATTR_STATE;
        protocol_ = static_cast<ViUInt16>(value);
        return VI_SUCCESS;
      case VI_ATTR_TERMCHAR:
        terminator_ = static_cast<unsigned char>(value);
        return VI_SUCCESS;
      case VI_ATTR_TCPIP_NODELAY:
        return setFlag(noDelay_, value);
      case VI_ATTR_TCPIP_KEEPALIVE:
        return setFlag(keepAlive_, value);
      default:
        return VI_ERROR_NSUP_ATTR;
    }
  }

  ViStatus getAttribute(ViAttr attr, void* out) override {
    ViBoolean flag = VI_FALSE;
    switch (attr) {
      case VI_ATTR_IO_PROT:
        std::memcpy(out, &protocol_, sizeof protocol_);
        return VI_SUCCESS;
      case VI_ATTR_TCPIP_NODELAY:
        flag = noDelay_.on ? VI_TRUE : VI_FALSE;
        break;
      case VI_ATTR_TCPIP_KEEPALIVE:
        flag = keepAlive_.on ? VI_TRUE : VI_FALSE;
        break;
      default:
        return VI_ERROR_NSUP_ATTR;
    }
    std::memcpy(out, &flag, sizeof flag);
    return VI_SUCCESS;
  }

  void cancel() override { cancel_.raise(); }

  ViStatus close() override {
    fd_.reset();
    return VI_SUCCESS;
  }

  bool cancellable() const { return cancel_.valid(); }

 private:
  // A socket option the session may set, kept here so that a new
  // connection gets it too.
  struct Flag {
    int level;
    int option;
    bool on;
  };

  ViStatus inStep();
  void dropOutOfStep(std::size_t keepUpTo);
  ViStatus holdWaitingInput();
  ViStatus receiveMore(const Deadline& deadline);
  ViStatus readUntilTerminator(unsigned char* data, std::size_t capacity, std::size_t* got,
                               bool* end, const Deadline& deadline);
  std::size_t findTerminator(std::size_t from) const;

  ViStatus applyFlag(const Flag& flag) {
    const int on = flag.on;
    return ::setsockopt(fd_.get(), flag.level, flag.option, &on, sizeof on) == 0 ? VI_SUCCESS
                                                                                : VI_ERROR_IO;
  }
  ViStatus setFlag(Flag& flag, ViAttrState value) {
    if (value != VI_TRUE && value != VI_FALSE) return VI_ERROR_NSUP_ATTR_STATE;
    Flag wanted = flag;
    wanted.on = value == VI_TRUE;
    if (fd_.valid()) {
      if (ViStatus st = applyFlag(wanted); st != VI_SUCCESS) return st;
    }
    flag = wanted;
    return VI_SUCCESS;
  }

  FileDescriptor fd_;
  CancelSignal cancel_;
  const Reconnect reconnect_;
  // A status poll was given up on: the connection is gone, and its reply
  // may still come. The next operation that needs the instrument connects
  // afresh (see inStep()).
  bool outOfStep_ = false;
  // Input taken from the socket and not yet handed out, from receivedPos_.
  std::vector<unsigned char> received_;
  std::size_t receivedPos_ = 0;
  // The last byte handed out did not end its reply: the rest of that reply
  // is still to come.
  bool midLine_ = false;
  unsigned char terminator_ = '\n';
  // "*STB?" stands in for the serial poll a socket lacks, so that a caller
  // polling the status byte until the instrument answers works here too.
  ViUInt16 protocol_ = VI_PROT_4882_STRS;
  // connectWithTimeout sets TCP_NODELAY on every connection it makes.
  Flag noDelay_{IPPROTO_TCP, TCP_NODELAY, true};
  Flag keepAlive_{SOL_SOCKET, SO_KEEPALIVE, false};
};

// A fresh connection carries nothing of the old one: no reply to a poll we
// gave up on can reach a later read, however late it comes, and a poll the
// instrument never answers holds nothing up. What the caller had already
// received stays theirs.
ViStatus SocketTransport::inStep() {
  if (!outOfStep_) return fd_.valid() ? VI_SUCCESS : VI_ERROR_CONN_LOST;
  if (!reconnect_) return VI_ERROR_CONN_LOST;
  if (cancel_.raised()) return VI_ERROR_ABORT;
  FileDescriptor fresh;
  if (ViStatus st = reconnect_(&fresh, &cancel_); st != VI_SUCCESS) {
    return st == VI_ERROR_ABORT ? st : VI_ERROR_CONN_LOST;
  }
  fd_ = std::move(fresh);
  outOfStep_ = false;
  midLine_ = false;
  for (const Flag* flag : {&noDelay_, &keepAlive_}) {
    if (ViStatus st = applyFlag(*flag); st != VI_SUCCESS) return st;
  }
  return VI_SUCCESS;
}

// Closes the connection at once, so the instrument drops whatever it still
// meant to send on it. Of the held input only whole replies before
// `keepUpTo` stay: a reply cut off here would never be completed.
void SocketTransport::dropOutOfStep(std::size_t keepUpTo) {
  fd_.reset();
  outOfStep_ = true;
  std::size_t keep = receivedPos_;
  for (std::size_t i = receivedPos_; i < keepUpTo; ++i) {
    if (received_[i] == terminator_) keep = i + 1;
  }
  received_.resize(keep);
}

std::size_t SocketTransport::findTerminator(std::size_t from) const {
  const auto at = std::find(received_.begin() + static_cast<std::ptrdiff_t>(from),
                            received_.end(), terminator_);
  return static_cast<std::size_t>(at - received_.begin());
}

// Appends what has already arrived, without waiting, up to the bound of
// held input.
ViStatus SocketTransport::holdWaitingInput() {
  for (;;) {
    if (cancel_.raised()) return VI_ERROR_ABORT;
    if (received_.size() - receivedPos_ >= kMaxHeldInput) return VI_SUCCESS;
    const std::size_t had = received_.size();
    received_.resize(had + kReceiveChunk);
    const ssize_t n = ::recv(fd_.get(), received_.data() + had, kReceiveChunk, MSG_DONTWAIT);
    received_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) continue;
    if (n == 0) return VI_ERROR_CONN_LOST;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? VI_SUCCESS : VI_ERROR_IO;
  }
}

// Appends at least one byte, waiting until the deadline for it.
ViStatus SocketTransport::receiveMore(const Deadline& deadline) {
  const std::size_t had = received_.size();
  received_.resize(had + kReceiveChunk);
  std::size_t n = 0;
  const ViStatus st =
      recvSome(fd_.get(), received_.data() + had, kReceiveChunk, deadline, &cancel_, &n);
  received_.resize(had + n);
  return st;
}

// The reply to "*STB?" is the first whole line the instrument sends after
// the query. Input that arrived before the query went out answers the
// caller's earlier queries, and so does the rest of a reply whose start the
// caller has read or that had begun to arrive: all of it stays for the
// caller's next read, and the status byte's line is taken out from behind
// it. (A reply the caller asked for that has not begun to arrive when the
// query goes out cannot be told apart: it is read as the status byte's.)
ViStatus SocketTransport::readStb(ViUInt16* stb, ViUInt32 timeoutMs) {
  if (protocol_ != VI_PROT_4882_STRS) return VI_ERROR_NSUP_OPER;
  if (ViStatus st = inStep(); st != VI_SUCCESS) return st;
  const Deadline deadline = Deadline::after(timeoutMs);
  received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(receivedPos_));
  receivedPos_ = 0;
  if (ViStatus st = holdWaitingInput(); st != VI_SUCCESS) return st;
  if (received_.size() - receivedPos_ >= kMaxHeldInput) return VI_ERROR_TMO;
  std::size_t replyFrom = received_.size();
  bool callerLineOpen = replyFrom > receivedPos_ ? received_.back() != terminator_ : midLine_;

  static constexpr unsigned char kQuery[] = {'*', 'S', 'T', 'B', '?', '\n'};
  const ConstBuffer query{kQuery, sizeof kQuery};
  std::size_t sent = 0;
  if (ViStatus st = sendAll(fd_.get(), &query, 1, deadline, &cancel_, &sent); st != VI_SUCCESS) {
    // Part of a query on the wire would run into the next message.
    if (st == VI_ERROR_TMO && sent > 0) dropOutOfStep(replyFrom);
    return st;
  }

  // The whole reply line is read even when it is too long (and then
  // discarded as it comes), so that the next exchange starts after it.
  bool tooLong = false;
  for (std::size_t scanned = replyFrom;;) {
    const std::size_t lineEnd = findTerminator(scanned);
    if (lineEnd < received_.size() && callerLineOpen) {
      replyFrom = scanned = lineEnd + 1;
      callerLineOpen = false;
      continue;
    }
    if (lineEnd < received_.size()) {
      const std::string_view line(reinterpret_cast<const char*>(received_.data() + replyFrom),
                                  lineEnd + 1 - replyFrom);
      const bool ok = !tooLong && parseStatusByteReply(line, stb);
      received_.erase(received_.begin() + static_cast<std::ptrdiff_t>(replyFrom),
                      received_.begin() + static_cast<std::ptrdiff_t>(lineEnd + 1));
      return ok ? VI_SUCCESS : VI_ERROR_IO;
    }
    scanned = received_.size();
    if (callerLineOpen && scanned - receivedPos_ >= kMaxHeldInput) {
      dropOutOfStep(replyFrom);
      return VI_ERROR_TMO;
    }
    if (!callerLineOpen && scanned - replyFrom > kMaxStbReply) {
      received_.resize(replyFrom);
      scanned = replyFrom;
      tooLong = true;
    }
    // A line that keeps coming ends with the timeout (see
    // Session::fillReadBuffer), like one that never comes.
    const bool started = scanned > replyFrom || tooLong;
    const ViStatus st = started && deadline.expired() ? VI_ERROR_TMO : receiveMore(deadline);
    if (st == VI_ERROR_TMO) dropOutOfStep(replyFrom);
    if (st != VI_SUCCESS) return st;
  }
}

// Hands out held input up to and including the terminator; takes more from
// the socket only when nothing is held.
ViStatus SocketTransport::readUntilTerminator(unsigned char* data, std::size_t capacity,
                                              std::size_t* got, bool* end,
                                              const Deadline& deadline) {
  *got = 0;
  *end = false;
  if (capacity == 0) return VI_SUCCESS;
  if (receivedPos_ == received_.size()) {
    received_.clear();
    receivedPos_ = 0;
    if (ViStatus st = inStep(); st != VI_SUCCESS) return st;
    if (ViStatus st = receiveMore(deadline); st != VI_SUCCESS) return st;
  }
  auto first = received_.begin() + static_cast<std::ptrdiff_t>(receivedPos_);
  auto limit = first + static_cast<std::ptrdiff_t>(
                           std::min(capacity, received_.size() - receivedPos_));
  auto terminator = std::find(first, limit, terminator_);
  *end = terminator != limit;
  auto stop = *end ? terminator + 1 : limit;
  *got = static_cast<std::size_t>(stop - first);
  std::copy(first, stop, data);
  receivedPos_ += *got;
  midLine_ = !*end;
  return VI_SUCCESS;
}

}  // namespace

ViStatus openSocketTransport(const ResourceName& name, ViUInt32 /*openTimeoutMs*/,
                             std::unique_ptr<Transport>* out) {
  Reconnect connect = [host = name.host, port = name.port](FileDescriptor* fd,
                                                         const CancelSignal* cancel) {
    return connectWithTimeout(host, port, kConnectBoundMs, fd, cancel);
  };
  FileDescriptor fd;
  ViStatus st = connect(&fd, nullptr);
  if (st != VI_SUCCESS) return st;
  auto transport = std::make_unique<SocketTransport>(std::move(fd), std::move(connect));
  if (!transport->cancellable()) return VI_ERROR_ALLOC;
  *out = std::move(transport);
  return VI_SUCCESS;
}

std::unique_ptr<Transport> adoptSocketTransport(FileDescriptor fd) {
  auto transport = std::make_unique<SocketTransport>(std::move(fd), Reconnect());
  if (!transport->cancellable()) return nullptr;
  return transport;
}

}  // namespace benchfw::visa
