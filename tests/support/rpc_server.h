// A scripted ONC RPC server on loopback, for every test and benchmark that
// plays an RPC peer (a portmapper, a VXI-11 core channel): the handler
// decides, call by call, which bytes go back -- a well-formed reply, a
// reply in several fragments, a stale or wrong transaction id, nothing at
// all, or a closed connection. One connection at a time, served on the
// server's own thread; every wait is bounded by short poll ticks and the
// stop flag.
#ifndef BENCHFW_TESTS_SUPPORT_RPC_SERVER_H
#define BENCHFW_TESTS_SUPPORT_RPC_SERVER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "wire/rpc/message.h"
#include "wire/rpc/xdr.h"
#include "xdr_bytes.h"

namespace benchfw::test {

struct RpcCall {
  wire::rpc::CallHeader header;
  // Everything after the call header: a view into the received record,
  // valid while the handler runs.
  std::span<const std::uint8_t> args;
};

// One reply record's bytes: record mark(s), accepted header, results.
// `fragments` splits the record body into fragments of those sizes (the
// rest goes in a last one); empty: a single fragment.
// The header is written out from RFC 5531 (§9 the reply, §11 the record
// mark), not by the codec under test; PROG_MISMATCH (2) carries versions
// 1 to 1.
Bytes acceptedReply(std::uint32_t xid, std::uint32_t acceptStat, const Bytes& results,
                    const std::vector<std::size_t>& fragments = {});
inline Bytes acceptedReply(std::uint32_t xid, wire::rpc::AcceptStat stat, const Bytes& results,
                           const std::vector<std::size_t>& fragments = {}) {
  return acceptedReply(xid, static_cast<std::uint32_t>(stat), results, fragments);
}

class RpcConnection {
 public:
  explicit RpcConnection(int fd) : fd_(fd) {}
  // Sends bytes as they are, in segments of `segment` bytes with a pause
  // between them so the client sees them in separate reads.
  void send(const Bytes& bytes, std::size_t segment = 0);
  // Answers `xid` as accepted and successful, the results written by
  // `results` behind the header (a few hundred bytes at most), in one
  // record and one send.
  void reply(std::uint32_t xid, const std::function<void(wire::rpc::XdrWriter&)>& results);
  void close();

 private:
  int fd_;
};

class RpcServer {
 public:
  // Called for every complete call record, on the server's thread.
  using Handler = std::function<void(const RpcCall&, RpcConnection&)>;

  // Listens on address:port (port 0: a free one; address: an IPv4 one,
  // other loopback addresses such as 127.0.0.2 included); records up to
  // `maxRecord` bytes (a longer one closes the connection).
  RpcServer(std::uint16_t port, Handler handler, std::size_t maxRecord = 16u << 20,
            const char* address = "127.0.0.1");
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void run();
  void serve(int fd);

  Handler handler_;
  std::size_t maxRecord_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace benchfw::test

#endif
