/*
 * Maps VXI-11 error codes and RPC verdicts to VISA statuses with plain switches. Any code not
 * listed falls through to VI_ERROR_IO. The create_link mapping differs from the open-link one only
 * for two codes and passes every other code on to it.
 */
#include "transports/vxi11/vxi11_status.h"

#include "wire/vxi11.h"

namespace benchfw::visa {

ViStatus vxi11ErrorStatus(std::int32_t error) {
  using namespace wire::rpc::vxi11;
  switch (error) {
    case kNoError: return VI_SUCCESS;
    // The server no longer knows our link or the device behind it: it has
    // restarted or dropped us.
    case kDeviceNotAccessible:
    case kInvalidLinkId: return VI_ERROR_CONN_LOST;
    case kParameterError:
    case kInvalidAddress: return VI_ERROR_INV_PARAMETER;
    case kChannelNotEstablished:
    case kOperationNotSupported:
    case kChannelAlreadyEstablished: return VI_ERROR_NSUP_OPER;
    case kOutOfResources: return VI_ERROR_ALLOC;
    case kDeviceLocked: return VI_ERROR_RSRC_LOCKED;
    case kNoLockHeld: return VI_ERROR_SESN_NLOCKED;
    case kIoTimeout: return VI_ERROR_TMO;
    case kAbort: return VI_ERROR_ABORT;
    case kSyntaxError:
    case kIoError:
    default: return VI_ERROR_IO;
  }
}

ViStatus vxi11CreateLinkStatus(std::int32_t error) {
  using namespace wire::rpc::vxi11;
  switch (error) {
    // Before a link exists, these two codes mean there is no such instrument, not that a
    // connection was lost.
    case kDeviceNotAccessible:
    case kInvalidAddress: return VI_ERROR_RSRC_NFOUND;
    default: return vxi11ErrorStatus(error);
  }
}

ViStatus rpcOutcomeStatus(RpcOutcome outcome) {
  switch (outcome) {
    case RpcOutcome::success: return VI_SUCCESS;
    case RpcOutcome::procUnavail: return VI_ERROR_NSUP_OPER;
    // On an open link, a missing program is reported as an I/O error like any other failed call.
    case RpcOutcome::progUnavail:
    case RpcOutcome::failed: return VI_ERROR_IO;
  }
  // Reached only for a value outside the enumerators, such as one produced by a cast.
  return VI_ERROR_IO;
}

}  // namespace benchfw::visa
