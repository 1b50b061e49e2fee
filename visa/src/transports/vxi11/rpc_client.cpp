/*
 * Carries out ONC RPC calls over one TCP socket. Each `begin` writes a call header with the next
 * xid into the reused `head_` record. `call` sends that head and the caller's bulk buffers as one
 * gathered record, then reads reply records until one carries the current xid. Errors that leave
 * the stream out of step reset `fd_`, and every later `call` then returns VI_ERROR_CONN_LOST.
 * `reply_` and `replyTaken_` keep a reply cut short by a timeout, so the next wait finishes that
 * record instead of starting over.
 */
#include "transports/vxi11/rpc_client.h"

#include <utility>
#include <vector>

namespace benchfw::visa {

// `xid_` starts one below `firstXid` so the increment in the first `begin` yields exactly
// `firstXid`: 1 gives 0, then 1. A `firstXid` of 0 wraps to 0xFFFFFFFF, which is harmless for an
// unsigned value.
RpcClient::RpcClient(FileDescriptor fd, std::uint32_t program, std::uint32_t version,
                     std::size_t maxReply, std::uint32_t firstXid, const CancelSignal* cancel)
    : fd_(std::move(fd)),
      cancel_(cancel),
      program_(program),
      version_(version),
      xid_(firstXid - 1),
      reply_(maxReply) {}

wire::rpc::OutgoingRecord& RpcClient::begin(std::uint32_t procedure) {
  head_.clear();
  // Every `begin` takes a new xid, even if the call is never sent.
  ++xid_;
  wire::rpc::putCallHeader(head_.xdr(),
                           {xid_, wire::rpc::kRpcVersion, program_, version_, procedure});
  return head_;
}

ViStatus RpcClient::breakStream() {
  fd_.reset();
  return VI_ERROR_IO;
}

ViStatus RpcClient::send(const ConstBuffer* bulk, std::size_t bulkCount, const Deadline& deadline) {
  std::vector<ConstBuffer> parts;
  // A failed gather has put nothing on the wire, so the connection stays open.
  if (!head_.gather({bulk, bulkCount}, &parts)) return VI_ERROR_IO;

  std::size_t sent = 0;
  const ViStatus status = sendAll(fd_.get(), parts.data(), parts.size(), deadline, cancel_, &sent);
  // A timeout before any byte left keeps the connection: no partial record exists.
  if (status != VI_SUCCESS) {
    // Half a record on the wire cannot be taken back: the server would read
    // the next call as the rest of this one.
    if (sent != 0 || status != VI_ERROR_TMO) fd_.reset();
    return status;
  }
  return VI_SUCCESS;
}

ViStatus RpcClient::receiveRecord(const Deadline& deadline) {
  // Each pass receives into the free space the assembler offers, until it holds one complete
  // record.
  while (!reply_.done()) {
    std::size_t room = 0;
    std::uint8_t* at = reply_.prepare(&room);
    std::size_t got = 0;
    const ViStatus status = recvSome(fd_.get(), at, room, deadline, cancel_, &got);
    if (status != VI_SUCCESS) {
      // On a timeout the socket and the partial record in `reply_` are kept, so the next
      // `awaitReply` continues the same record.
      if (status != VI_ERROR_TMO) fd_.reset();
      return status;
    }
    reply_.commit(got);
  }
  // A record longer than `maxReply` closes the connection and never reaches the caller.
  return reply_.tooLarge() ? breakStream() : VI_SUCCESS;
}

ViStatus RpcClient::awaitReply(const Deadline& deadline, RpcOutcome* outcome,
                               wire::rpc::XdrReader* results) {
  for (;;) {
    // The buffer is reset only after a complete record was parsed, never while one is still
    // arriving.
    if (replyTaken_) {
      reply_.reset();
      replyTaken_ = false;
    }
    const ViStatus status = receiveRecord(deadline);
    if (status != VI_SUCCESS) return status;
    replyTaken_ = true;

    wire::rpc::XdrReader in(reply_.record());
    wire::rpc::ReplyHeader header;
    if (!wire::rpc::getReplyHeader(in, &header)) return breakStream();
    if (header.xid != xid_) {
      // Serial arithmetic: a reply to an earlier, abandoned call is stale.
      // A peer that never stops sending them cannot hold the call past its
      // deadline: replies that keep arriving never make a wait run out.
      if (static_cast<std::int32_t>(header.xid - xid_) < 0) {
        if (deadline.expired()) return VI_ERROR_TMO;
        continue;
      }
      return breakStream();
    }
    using wire::rpc::AcceptStat;
    // progMismatch is folded into progUnavail, and a denied reply becomes failed.
    if (!header.accepted)
      *outcome = RpcOutcome::failed;
    else if (header.status == static_cast<std::uint32_t>(AcceptStat::success))
      *outcome = RpcOutcome::success;
    else if (header.status == static_cast<std::uint32_t>(AcceptStat::progUnavail) ||
             header.status == static_cast<std::uint32_t>(AcceptStat::progMismatch))
      *outcome = RpcOutcome::progUnavail;
    else if (header.status == static_cast<std::uint32_t>(AcceptStat::procUnavail))
      *outcome = RpcOutcome::procUnavail;
    else
      *outcome = RpcOutcome::failed;
    *results = in;
    return VI_SUCCESS;
  }
}

ViStatus RpcClient::call(const ConstBuffer* bulk, std::size_t bulkCount, const Deadline& deadline,
                         RpcOutcome* outcome, wire::rpc::XdrReader* results) {
  // Once the stream was broken, no further call goes out.
  if (!fd_.valid()) return VI_ERROR_CONN_LOST;
  const ViStatus status = send(bulk, bulkCount, deadline);
  if (status != VI_SUCCESS) return status;
  return awaitReply(deadline, outcome, results);
}

}  // namespace benchfw::visa
