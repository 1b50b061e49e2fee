// The library's ONC RPC client: one conversation with one program over a
// TCP connection (the portmapper, the VXI-11 core channel). A call goes out
// as a single record whose bulk data is sent from the caller's memory
// (sendmsg over head + data + pad), and the reply with the matching
// transaction id comes back.
//
// Transaction ids: each call takes the next xid. A reply with an older xid
// answers a call we gave up on after a local timeout and is skipped; any
// other xid means the stream is out of step, so the connection is closed
// (VI_ERROR_IO now, VI_ERROR_CONN_LOST for every later call). A reply that
// was cut short by a timeout is resumed by the next call, never mistaken
// for a fresh one.
#ifndef BENCHFW_VISA_RPC_CLIENT_H
#define BENCHFW_VISA_RPC_CLIENT_H

#include <cstddef>
#include <cstdint>

#include "io/socket_io.h"
#include "transports/transport.h"
#include "wire/rpc/message.h"
#include "wire/rpc/outgoing.h"
#include "wire/rpc/record.h"
#include "wire/rpc/xdr.h"

namespace benchfw::visa {

// What came of a call beyond the socket: the reply's RPC-level verdict.
enum class RpcOutcome {
  success,      // results follow
  progUnavail,  // the program (or version) is not served there
  procUnavail,  // the procedure is unknown to the server
  failed,       // denied, garbage args, system error
};

class CancelSignal;

class RpcClient {
 public:
  // `cancel` (may be null) cuts off a call's waits from another thread: the
  // call gives VI_ERROR_ABORT.
  RpcClient(FileDescriptor fd, std::uint32_t program, std::uint32_t version, std::size_t maxReply,
            std::uint32_t firstXid, const CancelSignal* cancel = nullptr);

  // Starts a call: the returned record already holds the RPC call header;
  // the caller appends the fixed part of the arguments.
  wire::rpc::OutgoingRecord& begin(std::uint32_t procedure);

  // Sends the call begun last, with `bulk` as a trailing opaque's bytes
  // (their length word already in the head), then waits for its reply
  // until `deadline`. On VI_SUCCESS *outcome tells the RPC verdict and, for
  // success, *results is positioned at the results (valid until the next
  // call). Socket statuses: VI_ERROR_TMO, VI_ERROR_ABORT,
  // VI_ERROR_CONN_LOST, VI_ERROR_IO.
  ViStatus call(const ConstBuffer* bulk, std::size_t bulkCount, const Deadline& deadline,
                RpcOutcome* outcome, wire::rpc::XdrReader* results);

  bool open() const { return fd_.valid(); }
  void shutDown() { fd_.reset(); }

 private:
  ViStatus send(const ConstBuffer* bulk, std::size_t bulkCount, const Deadline& deadline);
  ViStatus receiveRecord(const Deadline& deadline);
  ViStatus awaitReply(const Deadline& deadline, RpcOutcome* outcome, wire::rpc::XdrReader* results);
  ViStatus breakStream();

  FileDescriptor fd_;
  const CancelSignal* cancel_;
  const std::uint32_t program_;
  const std::uint32_t version_;
  std::uint32_t xid_;
  wire::rpc::OutgoingRecord head_;
  wire::rpc::RecordAssembler reply_;
  bool replyTaken_ = false;  // the complete record in reply_ was answered already
};

}  // namespace benchfw::visa

#endif
