/*
 * Serves ONC RPC over TCP on its own thread. run accepts one connection at a time and hands it to
 * serve. serve reassembles record-marked calls, parses each call header and gives the call to the
 * test's handler, which answers through an RpcConnection on the same descriptor. acceptedReply
 * builds reply bytes by hand, including split fragments. Both loops recheck the stop flag every
 * tick, so the destructor's join waits at most a tick once any handler in progress has returned.
 */
#include "rpc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

#include "wire/rpc/outgoing.h"
#include "wire/rpc/record.h"

namespace benchfw::test {
namespace {
constexpr int kTickMs = 20;
}

Bytes acceptedReply(std::uint32_t xid, std::uint32_t acceptStat, const Bytes& results,
                    const std::vector<std::size_t>& fragments) {
  // xid, REPLY (1), MSG_ACCEPTED (0), verifier AUTH_NONE (0) with no body,
  // accept_stat; PROG_MISMATCH (2) then the lowest and highest version.
  Bytes body = xdrWords({xid, 1, 0, 0, 0, acceptStat});
  if (acceptStat == 2) {
    const Bytes versions = xdrWords({1, 1});
    body.insert(body.end(), versions.begin(), versions.end());
  }
  body.insert(body.end(), results.begin(), results.end());
  Bytes out;
  std::size_t at = 0;
  // Each fragment's mark has the high bit set on the last fragment and the length in the low bits,
  // followed by the next n body bytes.
  auto fragment = [&](std::size_t n, bool last) {
    const Bytes mark = xdrWords({(last ? 0x80000000u : 0u) | static_cast<std::uint32_t>(n)});
    out.insert(out.end(), mark.begin(), mark.end());
    out.insert(out.end(), body.begin() + at, body.begin() + at + n);
    at += n;
  };
  // Requested sizes are clamped to what is left. For a 40-byte body and sizes {16, 100}, the
  // fragments are 16 and 24 bytes, then an empty last fragment with mark 0x80000000.
  for (std::size_t n : fragments) fragment(std::min(n, body.size() - at), false);
  fragment(body.size() - at, true);
  return out;
}

void RpcConnection::send(const Bytes& bytes, std::size_t segment) {
  if (fd_ < 0) return;
  // A segment of 0 sends everything in one call.
  const std::size_t step = segment ? segment : bytes.size();
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    const std::size_t n = std::min(step, bytes.size() - at);
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE; a short or
    // failed send ends the whole send.
    if (::send(fd_, bytes.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return;
    // Separate segments: the client must reassemble across reads.
    if (segment) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void RpcConnection::reply(std::uint32_t xid,
                          const std::function<void(wire::rpc::XdrWriter&)>& results) {
  if (fd_ < 0) return;
  wire::rpc::OutgoingRecord record;
  wire::rpc::putAcceptedReply(record.xdr(), xid, wire::rpc::AcceptStat::success);
  results(record.xdr());
  if (!record.seal(0)) return;
  const auto head = record.head();
  ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL);
}

void RpcConnection::close() {
  // Shutdown rather than close: run closes the descriptor after serve returns, and the next recv
  // in serve then sees end of file.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  fd_ = -1;
}

RpcServer::RpcServer(std::uint16_t port, Handler handler, std::size_t maxRecord,
                     const char* address)
    : handler_(std::move(handler)), maxRecord_(maxRecord) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // SO_REUSEADDR lets a fixed port be bound again soon after an earlier server on it closed.
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, address, &sa.sin_addr) != 1 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listenFd_, 4) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("RPC test server cannot listen on " + std::string(address) + ":" +
                             std::to_string(port));
  }
  socklen_t length = sizeof sa;
  // With port 0, this reads back the port the kernel chose.
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &length);
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] { run(); });
}

RpcServer::~RpcServer() {
  stopping_ = true;
  // The listening socket is closed only after the thread has stopped polling it.
  thread_.join();
  ::close(listenFd_);
}

void RpcServer::run() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // A timeout or error goes back to recheck the stop flag.
    if (poll(&p, 1, kTickMs) <= 0) continue;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int on = 1;
    // TCP_NODELAY sends small replies and segments at once, so the pauses in send really split
    // them.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // serve blocks for the whole connection; later clients wait in the backlog of 4.
    serve(fd);
    ::close(fd);
  }
}

void RpcServer::serve(int fd) {
  wire::rpc::RecordAssembler record(maxRecord_);
  RpcConnection connection(fd);
  while (!stopping_) {
    std::size_t room = 0;
    std::uint8_t* at = record.prepare(&room);
    // Waits only when nothing is there, so a peer streaming megabytes
    // costs one call per read.
    const ssize_t n = recv(fd, at, room, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, kTickMs);
      continue;
    }
    // Zero means the peer closed; any other error also ends the connection.
    if (n <= 0) return;
    record.commit(static_cast<std::size_t>(n));
    // A record over maxRecord closes the connection without calling the handler.
    if (record.tooLarge()) return;
    if (!record.complete()) continue;
    wire::rpc::XdrReader in(record.record());
    RpcCall call;
    if (!wire::rpc::getCallHeader(in, &call.header)) return;
    // args is a view into the assembled record, so it stays valid until the reset below.
    call.args = record.record().last(in.remaining());
    handler_(call, connection);
    record.reset();
  }
}

}  // namespace benchfw::test
