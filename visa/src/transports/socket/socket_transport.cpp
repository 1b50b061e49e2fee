// Raw SCPI over a TCP socket (the instrument's "SOCKET" port, often 5025).
//
// A socket carries bytes and nothing else: there is no END indicator, no
// serial poll and no device clear on the wire. Messages are therefore
// framed by the termination character (line feed by default): a reply ends
// at the first one. The status byte is asked for with "*STB?" as a 488.2
// string exchange (line_input.h), and a clear only throws away input that
// has already arrived.
//
// Nothing on the wire says which reply answers which query, so a poll whose
// reply did not come in time leaves the stream out of step: the reply may
// still come, or never. Such a connection is dropped at once and the next
// operation makes a new one (SocketTransport::inStep).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <utility>

#include "core/testing.h"
#include "io/cancel_signal.h"
#include "io/socket_io.h"
#include "transports/line_input.h"
#include "transports/mdns_browse.h"
#include "transports/socket/socket_transport.h"
#include "transports/tcpip_name.h"
#include "transports/transport.h"

namespace benchfw::visa {
namespace {

// How long a TCP connect may take, whatever the open timeout (which bounds
// only the wait for a lock within this process). Long enough for a LAN
// round trip and a retransmitted SYN, short enough for the updater's retry
// loop while an instrument restarts.
constexpr ViUInt32 kConnectBoundMs = 3000;

// Re-establishes the connection to the same instrument (a fresh socket in
// *fd), cut off by `cancel`; empty for a transport made on a socket it
// cannot reach again.
using Reconnect = std::function<ViStatus(FileDescriptor* fd, const CancelSignal* cancel)>;

class SocketTransport final : public Transport, private ByteStream {
 public:
  SocketTransport(FileDescriptor fd, Reconnect reconnect)
      : fd_(std::move(fd)), reconnect_(std::move(reconnect)) {}

  ViStatus write(const ConstBuffer* parts, std::size_t count, bool /*end: no wire form*/,
                 ViUInt32 timeoutMs, std::size_t* sent) override {
    *sent = 0;
    if (ViStatus st = inStep(); st != VI_SUCCESS) return st;
    return sendAll(fd_.get(), parts, count, Deadline::forEachWait(timeoutMs), &cancel_, sent);
  }

  // Held replies are handed out even after the connection was dropped.
  ViStatus read(unsigned char* data, std::size_t capacity, std::size_t* got, bool* end,
                ViUInt32 timeoutMs) override {
    *got = 0;
    *end = false;
    if (capacity > 0 && !input_.holding()) {
      if (ViStatus st = inStep(); st != VI_SUCCESS) return st;
    }
    return input_.read(data, capacity, got, end, Deadline::after(timeoutMs));
  }

  ViStatus readStb(ViUInt16* stb, ViUInt32 timeoutMs) override;

  ViStatus clear(ViUInt32 timeoutMs) override {
    input_.discard();
    if (ViStatus st = inStep(); st != VI_SUCCESS) return st;
    return input_.discardWaiting(Deadline::after(timeoutMs));
  }

  ViStatus setAttribute(ViAttr attr, ViAttrState value) override {
    switch (attr) {
      case VI_ATTR_IO_PROT:
        if (value != VI_PROT_NORMAL && value != VI_PROT_4882_STRS) return VI_ERROR_NSUP_ATTR_STATE;
        protocol_ = static_cast<ViUInt16>(value);
        return VI_SUCCESS;
      case VI_ATTR_TERMCHAR:
        input_.setTerminator(static_cast<unsigned char>(value));
        return VI_SUCCESS;
      case VI_ATTR_TCPIP_NODELAY: return setFlag(noDelay_, value);
      case VI_ATTR_TCPIP_KEEPALIVE: return setFlag(keepAlive_, value);
      default: return VI_ERROR_NSUP_ATTR;
    }
  }

  ViStatus getAttribute(ViAttr attr, void* out) override {
    ViBoolean flag = VI_FALSE;
    switch (attr) {
      case VI_ATTR_IO_PROT: std::memcpy(out, &protocol_, sizeof protocol_); return VI_SUCCESS;
      case VI_ATTR_TCPIP_NODELAY: flag = noDelay_.on ? VI_TRUE : VI_FALSE; break;
      case VI_ATTR_TCPIP_KEEPALIVE: flag = keepAlive_.on ? VI_TRUE : VI_FALSE; break;
      default: return VI_ERROR_NSUP_ATTR;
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

  // ---- ByteStream: the connection ----
  ViStatus receive(unsigned char* data, std::size_t capacity, const Deadline& deadline,
                   std::size_t* got) override {
    return recvSome(fd_.get(), data, capacity, deadline, &cancel_, got);
  }
  ViStatus receiveWaiting(unsigned char* data, std::size_t capacity, std::size_t* got) override {
    return recvWaiting(fd_.get(), data, capacity, &cancel_, got);
  }
  ViStatus send(const ConstBuffer* parts, std::size_t count, const Deadline& deadline,
                std::size_t* sent) override {
    return sendAll(fd_.get(), parts, count, deadline, &cancel_, sent);
  }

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
  LineInput input_{*this};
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
  for (const Flag* flag : {&noDelay_, &keepAlive_}) {
    if (ViStatus st = applyFlag(*flag); st != VI_SUCCESS) return st;
  }
  return VI_SUCCESS;
}

// The reply to "*STB?" is the first whole line the instrument sends after
// the query; whatever the caller asked for before stays for the caller's
// next read (LineInput::pollStatusByte). A poll given up on closes the
// connection at once, so the instrument drops whatever it still meant to
// send on it.
ViStatus SocketTransport::readStb(ViUInt16* stb, ViUInt32 timeoutMs) {
  if (protocol_ != VI_PROT_4882_STRS) return VI_ERROR_NSUP_OPER;
  if (ViStatus st = inStep(); st != VI_SUCCESS) return st;
  const ViStatus st = input_.pollStatusByte(stb, Deadline::after(timeoutMs), true,
                                            std::chrono::milliseconds(0), &outOfStep_);
  if (outOfStep_) fd_.reset();
  return st;
}

// The connect has its own bound; a raw socket has no device lock to wait for.
ViStatus openSocket(const ResourceName& name, const OpenRequest& /*request*/,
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

std::string socketLockKey(const ResourceName& name) {
  return "socket|" + tcpipHostKey(name) + "|" + std::to_string(name.port);
}

ViStatus socketNameAttribute(const ResourceName& name, ViAttr attr, void* out) {
  return tcpipNameAttribute(name, {.port = true, .device = false}, attr, out);
}

void socketInstruments(const FindRequest& request, std::vector<std::string>* out) {
  appendMdnsNames(request, {MdnsServiceType::scpiRaw}, out);
}

}  // namespace

const TransportRow kSocketTransport = {
    .title = "raw socket",
    .kind = ResourceName::Kind::socket,
    .open = openSocket,
    .lockKey = socketLockKey,
    .enumerate = socketInstruments,
    .unavailable = nullptr,
    .nameAttribute = socketNameAttribute,
};

std::unique_ptr<Transport> adoptSocketTransport(FileDescriptor fd) {
  auto transport = std::make_unique<SocketTransport>(std::move(fd), Reconnect());
  if (!transport->cancellable()) return nullptr;
  return transport;
}

}  // namespace benchfw::visa
