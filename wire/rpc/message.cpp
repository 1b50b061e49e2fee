/*
 * Writes and reads ONC RPC call and reply headers through the XDR writer and reader, leaving each
 * positioned at the arguments or results. Writers always send AUTH_NONE credentials and verifiers.
 * Readers skip whatever auth arrives by its opaque length. Reply reading branches on accepted
 * versus denied and fills low and high only where the status carries them.
 */
#include "wire/rpc/message.h"

#include <span>

namespace benchfw::wire::rpc {
namespace {

void putNullAuth(XdrWriter& out) {
  out.putU32(kAuthNone);
  out.putU32(0);
}

// The flavour is read and dropped; only the body length matters, and a length over 400 fails the
// read.
bool skipAuth(XdrReader& in) {
  std::uint32_t flavor = 0;
  std::span<const std::uint8_t> body;
  return in.getU32(&flavor) && in.getOpaque(&body, kMaxAuthBody);
}

}  // namespace

void putCallHeader(XdrWriter& out, const CallHeader& call) {
  out.putU32(call.xid);
  out.putU32(kMsgCall);
  out.putU32(call.rpcVersion);
  out.putU32(call.program);
  out.putU32(call.version);
  out.putU32(call.procedure);
  putNullAuth(out);
  putNullAuth(out);
}

bool getCallHeader(XdrReader& in, CallHeader* call) {
  std::uint32_t type = 0;
  // The reads short-circuit, so fields after a failed read keep their previous values; a reply,
  // type 1, fails at the type check.
  return in.getU32(&call->xid) && in.getU32(&type) && type == kMsgCall &&
         in.getU32(&call->rpcVersion) && in.getU32(&call->program) && in.getU32(&call->version) &&
         in.getU32(&call->procedure) && skipAuth(in) && skipAuth(in);
}

void putAcceptedReply(XdrWriter& out, std::uint32_t xid, AcceptStat stat, std::uint32_t low,
                      std::uint32_t high) {
  out.putU32(xid);
  out.putU32(kMsgReply);
  out.putU32(0);  // MSG_ACCEPTED
  putNullAuth(out);
  out.putU32(static_cast<std::uint32_t>(stat));
  // Only PROG_MISMATCH carries a version range, so low and high are not written for any other
  // status.
  if (stat == AcceptStat::progMismatch) {
    out.putU32(low);
    out.putU32(high);
  }
}

void putRpcVersionMismatch(XdrWriter& out, std::uint32_t xid) {
  out.putU32(xid);
  out.putU32(kMsgReply);
  // A denied reply has no verifier, and the range it advertises is version 2 to version 2.
  out.putU32(1);  // MSG_DENIED
  out.putU32(static_cast<std::uint32_t>(RejectStat::rpcMismatch));
  out.putU32(kRpcVersion);
  out.putU32(kRpcVersion);
}

bool getReplyHeader(XdrReader& in, ReplyHeader* reply) {
  std::uint32_t type = 0;
  std::uint32_t replyStat = 0;
  if (!in.getU32(&reply->xid) || !in.getU32(&type) || type != kMsgReply || !in.getU32(&replyStat))
    return false;
  if (replyStat == 0) {
    reply->accepted = true;
    if (!skipAuth(in) || !in.getU32(&reply->status)) return false;
    if (reply->status == static_cast<std::uint32_t>(AcceptStat::progMismatch))
      return in.getU32(&reply->low) && in.getU32(&reply->high);
    return true;
  }
  // Any reply_stat other than 0 (accepted) or 1 (denied) is malformed.
  if (replyStat != 1) return false;
  reply->accepted = false;
  if (!in.getU32(&reply->status)) return false;
  if (reply->status == static_cast<std::uint32_t>(RejectStat::rpcMismatch))
    return in.getU32(&reply->low) && in.getU32(&reply->high);
  // Other denials, such as AUTH_ERROR, carry one word, the auth_stat, which is stored in low.
  return in.getU32(&reply->low);
}

}  // namespace benchfw::wire::rpc
