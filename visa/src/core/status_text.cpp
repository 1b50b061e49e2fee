/*
 * Turns a VISA completion or error status into a fixed English message by looking it up in a
 * static table of code and text pairs. statusText is the only way in: it scans that table and
 * returns the matching message, or null when the code is not listed. The table and its strings are
 * constant and have static storage, so callers may keep the returned pointer for the life of the
 * program and may call statusText from any thread without locking.
 */
#include "core/status_text.h"

#include <cstdint>

namespace benchfw::visa {
namespace {

// One row of the lookup table. It pairs a status code with the message reported for it, and its
// members can be initialized directly from the braced rows below.
struct Entry {
  // Held unsigned so that the table can be written with VISA's unsigned hex literals. statusText
  // converts the signed ViStatus it receives to this same width before comparing the two.
  std::uint32_t status;  // the code in hex, as VISA writes its statuses
  // Points to a string literal, so the message has static storage and the caller must never free
  // or modify it. Each message begins with the constant's own name, so a caller printing only this
  // text still shows which status occurred.
  const char* text;
};

// Every VISA completion and error code that a caller may meet,
// ours or another library's, in numeric order.
constexpr Entry kTexts[] = {
    {0x00000000, "VI_SUCCESS: The operation completed successfully."},
    {0x3FFF0002,
     "VI_SUCCESS_EVENT_EN: The event was already enabled for at least one of the mechanisms."},
    {0x3FFF0003,
     "VI_SUCCESS_EVENT_DIS: The event was already disabled for at least one of the mechanisms."},
    {0x3FFF0004, "VI_SUCCESS_QUEUE_EMPTY: The operation completed, but the event queue was empty."},
    {0x3FFF0005, "VI_SUCCESS_TERM_CHAR: The read stopped at the termination character."},
    {0x3FFF0006,
     "VI_SUCCESS_MAX_CNT: The read stopped after the number of bytes asked for; the message may go "
     "on."},
    {0x3FFF000C, "VI_WARN_QUEUE_OVERFLOW: Events were lost: the event queue was full."},
    {0x3FFF0077,
     "VI_WARN_CONFIG_NLOADED: The configuration asked for was not loaded; defaults are in use."},
    {0x3FFF007D,
     "VI_SUCCESS_DEV_NPRESENT: The session was opened, but the device does not answer."},
    {0x3FFF007E, "VI_SUCCESS_TRIG_MAPPED: The trigger was already mapped as asked."},
    {0x3FFF0080, "VI_SUCCESS_QUEUE_NEMPTY: The wait completed, and more events are queued."},
    {0x3FFF0082, "VI_WARN_NULL_OBJECT: The object given was VI_NULL: nothing was done."},
    {0x3FFF0084,
     "VI_WARN_NSUP_ATTR_STATE: The attribute value is valid, but this implementation does not "
     "support it."},
    {0x3FFF0085, "VI_WARN_UNKNOWN_STATUS: The status code is not known."},
    {0x3FFF0088, "VI_WARN_NSUP_BUF: The buffer asked for is not supported."},
    {0x3FFF0098, "VI_SUCCESS_NCHAIN: The event was handled; no further handler is called."},
    {0x3FFF0099, "VI_SUCCESS_NESTED_SHARED: Done; the session holds nested shared locks."},
    {0x3FFF009A, "VI_SUCCESS_NESTED_EXCLUSIVE: Done; the session holds nested exclusive locks."},
    {0x3FFF009B, "VI_SUCCESS_SYNC: The asynchronous operation completed at once."},
    {0x3FFF00A9, "VI_WARN_EXT_FUNC_NIMPL: A function of an external library is not implemented."},
    {0xBFFF0000, "VI_ERROR_SYSTEM_ERROR: An unexpected system error occurred."},
    {0xBFFF000E, "VI_ERROR_INV_OBJECT: The handle is not a session or object that is open."},
    {0xBFFF000F,
     "VI_ERROR_RSRC_LOCKED: The resource is locked by another session; the access was refused."},
    {0xBFFF0010, "VI_ERROR_INV_EXPR: The resource expression is not valid."},
    {0xBFFF0011, "VI_ERROR_RSRC_NFOUND: The resource is not present, or no resource matched."},
    {0xBFFF0012, "VI_ERROR_INV_RSRC_NAME: The resource name is not valid."},
    {0xBFFF0013, "VI_ERROR_INV_ACC_MODE: The access mode is not valid."},
    {0xBFFF0015, "VI_ERROR_TMO: The time-out expired before the operation completed."},
    {0xBFFF0016,
     "VI_ERROR_CLOSING_FAILED: The session was released, but it could not be closed cleanly."},
    {0xBFFF001B, "VI_ERROR_INV_DEGREE: The degree given is not valid."},
    {0xBFFF001C, "VI_ERROR_INV_JOB_ID: The job identifier is not valid."},
    {0xBFFF001D, "VI_ERROR_NSUP_ATTR: The attribute is not supported by this object."},
    {0xBFFF001E, "VI_ERROR_NSUP_ATTR_STATE: The attribute value is not valid or not supported."},
    {0xBFFF001F, "VI_ERROR_ATTR_READONLY: The attribute is read-only."},
    {0xBFFF0020, "VI_ERROR_INV_LOCK_TYPE: The lock type is not valid."},
    {0xBFFF0021, "VI_ERROR_INV_ACCESS_KEY: The access key is not valid for this resource's lock."},
    {0xBFFF0026,
     "VI_ERROR_INV_EVENT: The event type is not valid or not supported by the resource."},
    {0xBFFF0027, "VI_ERROR_INV_MECH: The event mechanism is not valid."},
    {0xBFFF0028, "VI_ERROR_HNDLR_NINSTALLED: No handler is installed for this event."},
    {0xBFFF0029, "VI_ERROR_INV_HNDLR_REF: The handler reference is not valid."},
    {0xBFFF002A, "VI_ERROR_INV_CONTEXT: The event context is not valid."},
    {0xBFFF002D, "VI_ERROR_QUEUE_OVERFLOW: The event queue overflowed."},
    {0xBFFF002F, "VI_ERROR_NENABLED: The session is not enabled for this event."},
    {0xBFFF0030,
     "VI_ERROR_ABORT: The operation was aborted (the session was closed, or the device aborted "
     "it)."},
    {0xBFFF0034, "VI_ERROR_RAW_WR_PROT_VIOL: A protocol violation occurred while writing."},
    {0xBFFF0035, "VI_ERROR_RAW_RD_PROT_VIOL: A protocol violation occurred while reading."},
    {0xBFFF0036, "VI_ERROR_OUTP_PROT_VIOL: The device reported an output protocol error."},
    {0xBFFF0037, "VI_ERROR_INP_PROT_VIOL: The device reported an input protocol error."},
    {0xBFFF0038, "VI_ERROR_BERR: A bus error occurred."},
    {0xBFFF0039, "VI_ERROR_IN_PROGRESS: The operation cannot run while another is in progress."},
    {0xBFFF003A, "VI_ERROR_INV_SETUP: The attributes are in an inconsistent state."},
    {0xBFFF003B, "VI_ERROR_QUEUE_ERROR: The event could not be queued."},
    {0xBFFF003C, "VI_ERROR_ALLOC: Not enough memory or resources."},
    {0xBFFF003D, "VI_ERROR_INV_MASK: The buffer mask is not valid."},
    {0xBFFF003E, "VI_ERROR_IO: An input/output error occurred."},
    {0xBFFF003F, "VI_ERROR_INV_FMT: The format string is not valid."},
    {0xBFFF0041, "VI_ERROR_NSUP_FMT: The format string holds a conversion that is not supported."},
    {0xBFFF0042, "VI_ERROR_LINE_IN_USE: The trigger line is in use."},
    {0xBFFF0046, "VI_ERROR_NSUP_MODE: The mode is not supported."},
    {0xBFFF004A, "VI_ERROR_SRQ_NOCCURRED: No service request occurred."},
    {0xBFFF004E, "VI_ERROR_INV_SPACE: The address space is not valid."},
    {0xBFFF0051, "VI_ERROR_INV_OFFSET: The offset is not valid."},
    {0xBFFF0052, "VI_ERROR_INV_WIDTH: The access width is not valid."},
    {0xBFFF0054, "VI_ERROR_NSUP_OFFSET: The offset is not reachable."},
    {0xBFFF0055,
     "VI_ERROR_NSUP_VAR_WIDTH: Different source and destination widths are not supported."},
    {0xBFFF0057, "VI_ERROR_WINDOW_NMAPPED: The session is not mapped."},
    {0xBFFF0059, "VI_ERROR_RESP_PENDING: A previous response is still pending."},
    {0xBFFF005F, "VI_ERROR_NLISTENERS: No listeners are on the bus."},
    {0xBFFF0060, "VI_ERROR_NCIC: The interface is not the controller in charge."},
    {0xBFFF0061, "VI_ERROR_NSYS_CNTLR: The interface is not the system controller."},
    {0xBFFF0067, "VI_ERROR_NSUP_OPER: The operation is not supported by this session."},
    {0xBFFF0068, "VI_ERROR_INTR_PENDING: An interrupt is still pending."},
    {0xBFFF006A, "VI_ERROR_ASRL_PARITY: A parity error occurred on the serial line."},
    {0xBFFF006B, "VI_ERROR_ASRL_FRAMING: A framing error occurred on the serial line."},
    {0xBFFF006C, "VI_ERROR_ASRL_OVERRUN: An overrun occurred on the serial line: bytes were lost."},
    {0xBFFF006E, "VI_ERROR_TRIG_NMAPPED: The trigger line is not mapped."},
    {0xBFFF0070, "VI_ERROR_NSUP_ALIGN_OFFSET: The offset is not aligned as the access needs."},
    {0xBFFF0071, "VI_ERROR_USER_BUF: The user buffer is not valid."},
    {0xBFFF0072, "VI_ERROR_RSRC_BUSY: The resource is valid, but cannot be accessed now."},
    {0xBFFF0076, "VI_ERROR_NSUP_WIDTH: The width is not supported."},
    {0xBFFF0078, "VI_ERROR_INV_PARAMETER: A parameter is not valid."},
    {0xBFFF0079, "VI_ERROR_INV_PROT: The protocol is not valid."},
    {0xBFFF007B, "VI_ERROR_INV_SIZE: The size is not valid."},
    {0xBFFF0080, "VI_ERROR_WINDOW_MAPPED: The session already has a window mapped."},
    {0xBFFF0081, "VI_ERROR_NIMPL_OPER: The operation is not implemented."},
    {0xBFFF0083, "VI_ERROR_INV_LENGTH: The length is not valid."},
    {0xBFFF0091, "VI_ERROR_INV_MODE: The mode is not valid."},
    {0xBFFF009C, "VI_ERROR_SESN_NLOCKED: The session holds no lock on the resource."},
    {0xBFFF009D, "VI_ERROR_MEM_NSHARED: The device does not export shared memory."},
    {0xBFFF009E,
     "VI_ERROR_LIBRARY_NFOUND: A library this operation needs could not be found or loaded."},
    {0xBFFF009F, "VI_ERROR_NSUP_INTR: The interface cannot generate interrupts."},
    {0xBFFF00A0, "VI_ERROR_INV_LINE: The line is not valid."},
    {0xBFFF00A1, "VI_ERROR_FILE_ACCESS: The file could not be opened or accessed."},
    {0xBFFF00A2, "VI_ERROR_FILE_IO: An error occurred while accessing the file."},
    {0xBFFF00A3, "VI_ERROR_NSUP_LINE: The line is not supported."},
    {0xBFFF00A4, "VI_ERROR_NSUP_MECH: The event mechanism is not supported for this event."},
    {0xBFFF00A5,
     "VI_ERROR_INTF_NUM_NCONFIG: The interface type is valid, but no such board is configured."},
    {0xBFFF00A6, "VI_ERROR_CONN_LOST: The connection to the device was lost."},
    {0xBFFF00A7,
     "VI_ERROR_MACHINE_NAVAIL: The remote machine does not exist or is not accepting connections."},
    {0xBFFF00A8, "VI_ERROR_NPERMISSION: Access to the resource or remote machine is denied."},
};

}  // namespace

// Returns the message for `status`, or nullptr when the table has no row for it. Example: for
// VI_ERROR_TMO, the loop passes the success, warning and earlier error rows, stops at the timeout
// row and returns its literal. For a code that no row holds, the loop runs to the end and the
// result is null, so callers need their own fallback text.
const char* statusText(ViStatus status) {
  // ViStatus is a signed 32-bit type, and VISA's error codes are negative in it. Converting to
  // uint32_t is modular and well defined, and it keeps the same bit pattern. A negative error
  // status therefore compares equal to the unsigned literal written in its row, and the comparison
  // involves no mixed-sign operands.
  const auto code = static_cast<std::uint32_t>(status);
  // A linear scan over about a hundred rows. It does not depend on the rows being in numeric
  // order, so a row added out of order is still found. If two rows ever held the same code, the
  // first of them would win.
  for (const Entry& e : kTexts) {
    // Exact equality on the full 32 bits. A code that differs from a listed one only in its low
    // bits finds no row and gets no message.
    if (e.status == code) return e.text;
  }
  // Unknown codes fall through to null rather than to a generic message. This leaves the choice of
  // fallback wording, for example one that includes the numeric value, to the caller.
  return nullptr;
}

}  // namespace benchfw::visa
