/*
 * Stands between the probe and the VISA library through the linker's wrap naming: each __wrap_
 * function runs where the program calls the library function of that name, and the library is
 * reached through the __real_ counterpart. The wraps do two jobs. Once startTrace runs, every
 * wrapped call writes a line to standard error with its start time, thread, arguments, status text
 * and duration, plus a line of bytes written or read. Whether tracing or not, writes are screened:
 * only the identity and state queries may be printed, and device clear, status byte reads and raw
 * writes are refused.
 */
#include "probe/visa_seam.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "link/commands.h"
#include "probe/escape.h"
#include "visa.h"

// The library's own functions, as the linker names them behind the wraps.
extern "C" {
// The linker binds each __real_ name to the library's own function, so calls through them skip the
// wraps below, tracing included.
ViStatus __real_viOpenDefaultRM(ViSession* rm);
ViStatus __real_viOpen(ViSession rm, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout,
                       ViSession* vi);
ViStatus __real_viClose(ViObject vi);
ViStatus __real_viSetAttribute(ViObject vi, ViAttr attr, ViAttrState value);
ViStatus __real_viGetAttribute(ViObject vi, ViAttr attr, void* value);
ViStatus __real_viParseRsrc(ViSession rm, ViConstRsrc name, ViUInt16* intfType, ViUInt16* intfNum);
ViStatus __real_viFindRsrc(ViSession rm, ViConstString expr, ViFindList* list, ViUInt32* count,
                           ViChar* desc);
ViStatus __real_viFindNext(ViFindList list, ViChar* desc);
ViStatus __real_viStatusDesc(ViObject vi, ViStatus status, ViChar* desc);
}

namespace benchfw::probe {
namespace {

using Clock = std::chrono::steady_clock;

// Read by every wrapped call on any thread; startTrace sets it and nothing clears it.
std::atomic<bool> tracing{false};
// Written by startTrace before tracing is stored, so a thread that sees tracing true also sees
// this start.
Clock::time_point traceStart;
// Held only while one call's lines are written, so the two lines of a call stay together across
// threads.
std::mutex traceMutex;
// A resource manager session for status texts when a call's own object
// has none (a failed open).
std::atomic<ViSession> anyResourceManager{VI_NULL};

// Numbers threads 1, 2, 3 in the order each first writes a trace line; thread_local keeps that
// number for the thread's lifetime.
unsigned threadNumber() {
  static std::atomic<unsigned> next{1};
  thread_local const unsigned number = next++;
  return number;
}

double millisecondsSince(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Gives the status as eight hex digits, then the library's description of it. The description is
// asked of the call's object first and of the remembered manager second; when both fail, only the
// hex is shown. The __real_ calls keep these lookups out of the trace.
std::string statusText(ViObject object, ViStatus status) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(status));
  ViChar desc[VI_FIND_BUFLEN] = {};
  if (__real_viStatusDesc(object, status, desc) < VI_SUCCESS &&
      __real_viStatusDesc(anyResourceManager.load(), status, desc) < VI_SUCCESS)
    return hex;
  // Forces a terminator in case the library filled the whole buffer.
  desc[VI_FIND_BUFLEN - 1] = '\0';
  return std::string(hex) + " " + escapeBytes(desc);
}

std::string quoted(std::string_view text) { return "\"" + escapeBytes(text) + "\""; }

// Gives the full byte count, then the bytes through escapeBytesElided with kTracedBytes.
std::string bytesLine(const char* verb, std::string_view bytes) {
  return "  " + std::string(verb) + " " + std::to_string(bytes.size()) + " bytes \"" +
         escapeBytesElided(bytes, kTracedBytes) + "\"";
}

// One traced call: where it began, and what it was given.
class Call {
 public:
  // The clock starts at construction, so a wrap constructs its Call before the library call it
  // times.
  explicit Call(ViObject object) : object_(object), began_(Clock::now()) {}

  // Writes "<call> = <status>" and the lines of its message bytes.
  ViStatus done(ViStatus status, const std::string& call, const std::string& bytes = "") const {
    // With tracing off, the status passes through untouched and no text is built.
    if (!tracing.load()) return status;
    const Clock::time_point ended = Clock::now();
    // The status text and thread number are worked out before the lock, so the library calls
    // inside statusText never make other threads wait to write.
    const std::string text = statusText(object_, status);
    const unsigned thread = threadNumber();
    std::lock_guard lock(traceMutex);
    // The offset counts from startTrace and the duration from construction; the bytes line pads
    // with 13 blanks, the width of "%10.3f ms", so it lines up under the call.
    std::fprintf(stderr, "trace %10.3f ms [%u] %s = %s (%.3f ms)\n",
                 millisecondsSince(traceStart, began_), thread, call.c_str(), text.c_str(),
                 millisecondsSince(began_, ended));
    if (!bytes.empty()) std::fprintf(stderr, "trace %13s [%u] %s\n", "", thread, bytes.c_str());
    return status;
  }

 private:
  ViObject object_;
  Clock::time_point began_;
};

std::string accessModeName(ViAccessMode mode) {
  switch (mode) {
    case VI_NO_LOCK: return "VI_NO_LOCK";
    case VI_EXCLUSIVE_LOCK: return "VI_EXCLUSIVE_LOCK";
    // Unlisted modes print as their number.
    default: return std::to_string(mode);
  }
}

// The attributes the probe reads and sets, with the width of their values.
struct AttributeName {
  ViAttr attr;
  const char* name;
  bool sixteenBits;
};
// sixteenBits decides whether a value read is shown as a ViUInt16 or a ViUInt32.
constexpr AttributeName kAttributes[] = {
    {VI_ATTR_TMO_VALUE, "VI_ATTR_TMO_VALUE", false},
    {VI_ATTR_INTF_TYPE, "VI_ATTR_INTF_TYPE", true},
    {VI_ATTR_ASRL_BAUD, "VI_ATTR_ASRL_BAUD", false},
    {VI_ATTR_ASRL_DATA_BITS, "VI_ATTR_ASRL_DATA_BITS", true},
    {VI_ATTR_ASRL_PARITY, "VI_ATTR_ASRL_PARITY", true},
    {VI_ATTR_ASRL_STOP_BITS, "VI_ATTR_ASRL_STOP_BITS", true},
};

// Linear search over six entries; null for an attribute not listed.
const AttributeName* attributeNamed(ViAttr attr) {
  for (const AttributeName& a : kAttributes)
    if (a.attr == attr) return &a;
  return nullptr;
}

std::string attributeText(ViAttr attr) {
  if (const AttributeName* a = attributeNamed(attr)) return a->name;
  // An unlisted attribute prints as eight hex digits.
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(attr));
  return hex;
}

// The message a viPrintf format makes of its arguments, for the formats
// the probe and the link code it shares use: plain text, "%%", "%s" and
// "%d" with a width. Empty for any other directive: the message is then
// not known, and not written.
std::optional<std::string> renderMessage(const char* format, va_list args) {
  std::string message;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      message += *p;
      continue;
    }
    std::string directive = "%";
    // After '%', digits are gathered as a width: "%3d" with 7 gives "  7". A '%' at the very end
    // leaves p on the terminator, which matches no case and returns empty before the loop could
    // step past it.
    ++p;
    while (*p >= '0' && *p <= '9') directive += *p++;
    // "%%" and "%s" are taken only without a width, so "%5s" makes the message unknown.
    if (*p == '%' && directive == "%") {
      message += '%';
    } else if (*p == 's' && directive == "%") {
      const char* text = va_arg(args, const char*);
      // A null string argument makes the message unknown rather than being read.
      if (!text) return std::nullopt;
      message += text;
    } else if (*p == 'd') {
      char digits[32];
      // The gathered width is reused by handing snprintf "%Nd".
      std::snprintf(digits, sizeof digits, (directive + "d").c_str(), va_arg(args, int));
      message += digits;
    } else {
      return std::nullopt;
    }
  }
  return message;
}

// Each refusal is reported on standard error whether tracing or not, and is traced like a call
// whose status, VI_ERROR_NSUP_OPER, goes back to the caller.
ViStatus refuse(ViObject object, const char* call) {
  const ViStatus status = VI_ERROR_NSUP_OPER;
  std::fprintf(stderr, "benchfw-probe: refused %s: the probe changes nothing in the instrument\n",
               call);
  return Call(object).done(status, call);
}

}  // namespace

// Resets the time origin each time it is called.
void startTrace() {
  traceStart = Clock::now();
  tracing.store(true);
}

bool isReadOnlyMessage(std::string_view message) {
  // Exact match, line feed included: "*IDN?" without its line feed, or with any other text, is not
  // read-only here.
  return message == "*IDN?\n" || message == std::string(kCmdQueryMain) + "?\n";
}

}  // namespace benchfw::probe

using benchfw::probe::Call;
using benchfw::probe::quoted;

extern "C" {

// With no object yet, the call's status text is looked up on VI_NULL first; a successfully opened
// manager is remembered as the fallback for later status texts.
ViStatus __wrap_viOpenDefaultRM(ViSession* rm) {
  const Call call(VI_NULL);
  const ViStatus status = __real_viOpenDefaultRM(rm);
  if (status >= VI_SUCCESS && rm) benchfw::probe::anyResourceManager.store(*rm);
  return call.done(status, "viOpenDefaultRM() -> " + std::to_string(rm ? *rm : 0));
}

ViStatus __wrap_viOpen(ViSession rm, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout,
                       ViSession* vi) {
  // Traced against the manager, so a failed open still gets a status text; the new session shows
  // as 0 when no pointer was given.
  const Call call(rm);
  const ViStatus status = __real_viOpen(rm, name, mode, timeout, vi);
  return call.done(status, "viOpen(" + std::to_string(rm) + ", " + quoted(name ? name : "") + ", " +
                               benchfw::probe::accessModeName(mode) + ", " +
                               std::to_string(timeout) + ") -> " + std::to_string(vi ? *vi : 0));
}

ViStatus __wrap_viClose(ViObject vi) {
  // The object is gone once closed: the text comes from the manager.
  const Call call(VI_NULL);
  return call.done(__real_viClose(vi), "viClose(" + std::to_string(vi) + ")");
}

ViStatus __wrap_viSetAttribute(ViObject vi, ViAttr attr, ViAttrState value) {
  const Call call(vi);
  const ViStatus status = __real_viSetAttribute(vi, attr, value);
  return call.done(status, "viSetAttribute(" + std::to_string(vi) + ", " +
                               benchfw::probe::attributeText(attr) + ", " + std::to_string(value) +
                               ")");
}

// The value is printed only after a successful read of a listed attribute into a non-null pointer;
// otherwise it shows "?".
ViStatus __wrap_viGetAttribute(ViObject vi, ViAttr attr, void* value) {
  const Call call(vi);
  const ViStatus status = __real_viGetAttribute(vi, attr, value);
  std::string shown = "?";
  const benchfw::probe::AttributeName* known = benchfw::probe::attributeNamed(attr);
  if (status >= VI_SUCCESS && value && known) {
    shown = known->sixteenBits ? std::to_string(*static_cast<ViUInt16*>(value))
                               : std::to_string(*static_cast<ViUInt32*>(value));
  }
  return call.done(status, "viGetAttribute(" + std::to_string(vi) + ", " +
                               benchfw::probe::attributeText(attr) + ") -> " + shown);
}

ViStatus __wrap_viParseRsrc(ViSession rm, ViConstRsrc name, ViUInt16* intfType, ViUInt16* intfNum) {
  const Call call(rm);
  const ViStatus status = __real_viParseRsrc(rm, name, intfType, intfNum);
  return call.done(status, "viParseRsrc(" + std::to_string(rm) + ", " + quoted(name ? name : "") +
                               ") -> type " + std::to_string(intfType ? *intfType : 0) +
                               ", board " + std::to_string(intfNum ? *intfNum : 0));
}

ViStatus __wrap_viFindRsrc(ViSession rm, ViConstString expr, ViFindList* list, ViUInt32* count,
                           ViChar* desc) {
  const Call call(rm);
  const ViStatus status = __real_viFindRsrc(rm, expr, list, count, desc);
  // The first description is quoted only on success; a failed search shows an empty string,
  // whatever the buffer holds.
  const bool found = status >= VI_SUCCESS && desc;
  return call.done(status, "viFindRsrc(" + std::to_string(rm) + ", " + quoted(expr ? expr : "") +
                               ") -> list " + std::to_string(list ? *list : 0) + ", count " +
                               std::to_string(count ? *count : 0) + ", " +
                               (found ? quoted(desc) : "\"\""));
}

ViStatus __wrap_viFindNext(ViFindList list, ViChar* desc) {
  const Call call(list);
  const ViStatus status = __real_viFindNext(list, desc);
  const bool found = status >= VI_SUCCESS && desc;
  return call.done(
      status, "viFindNext(" + std::to_string(list) + ") -> " + (found ? quoted(desc) : "\"\""));
}

ViStatus __wrap_viStatusDesc(ViObject vi, ViStatus status, ViChar* desc) {
  const Call call(vi);
  char hex[16];
  // The status asked about is shown in hex; the description returned is not echoed.
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(status));
  return call.done(__real_viStatusDesc(vi, status, desc),
                   "viStatusDesc(" + std::to_string(vi) + ", " + hex + ")");
}

// Renders the message from a va_copy, so args stays at its start for viVPrintf. A message that
// cannot be rendered, or is not exactly one of the two read-only queries, is refused and never
// reaches the instrument; standard error names it by its escaped text, or by the raw call when
// unknown.
ViStatus __wrap_viPrintf(ViSession vi, ViConstString format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const std::optional<std::string> message =
      format ? benchfw::probe::renderMessage(format, copy) : std::nullopt;
  va_end(copy);
  ViStatus status = VI_ERROR_NSUP_OPER;
  const std::string shown =
      "viPrintf(" + std::to_string(vi) + ", " + quoted(format ? format : "") + ")";
  if (!message || !benchfw::probe::isReadOnlyMessage(*message)) {
    va_end(args);
    const std::string what = "viPrintf of " + (message ? quoted(*message) : shown);
    return benchfw::probe::refuse(vi, what.c_str());
  }
  // Timing starts only after the message has passed the screen, so the traced duration is the
  // write alone.
  const Call call(vi);
  status = viVPrintf(vi, format, args);
  va_end(args);
  return call.done(status, shown, benchfw::probe::bytesLine("wrote", *message));
}

// Reads are not screened. Only the exact format "%#t" has its bytes traced; any other format is
// traced without them.
ViStatus __wrap_viScanf(ViSession vi, ViConstString format, ...) {
  const Call call(vi);
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // "%#t" takes the room on entry and leaves the count read: its bytes
  // are known once the read returns.
  const bool counted = format && std::string_view(format) == "%#t";
  ViUInt32* length = counted ? va_arg(copy, ViUInt32*) : nullptr;
  const char* buffer = counted ? va_arg(copy, const char*) : nullptr;
  va_end(copy);
  // The room is saved before the read, since the library overwrites *length with the count it
  // read.
  const ViUInt32 room = length ? *length : 0;
  const ViStatus status = viVScanf(vi, format, args);
  va_end(args);
  std::string bytes;
  if (counted && status >= VI_SUCCESS && length && buffer)
    bytes = benchfw::probe::bytesLine("read", std::string_view(buffer, std::min(*length, room)));
  return call.done(
      status, "viScanf(" + std::to_string(vi) + ", " + quoted(format ? format : "") + ")", bytes);
}

// Refused every time; viClear and viReadSTB never reach the library and leave their arguments
// untouched.
ViStatus __wrap_viClear(ViSession vi) { return benchfw::probe::refuse(vi, "viClear"); }

ViStatus __wrap_viReadSTB(ViSession vi, ViUInt16*) {
  return benchfw::probe::refuse(vi, "viReadSTB");
}

// Raw writes are refused outright, since their bytes would not pass through the screen in
// viPrintf.
ViStatus __wrap_viBufWrite(ViSession vi, ViConstBuf, ViUInt32, ViUInt32*) {
  return benchfw::probe::refuse(vi, "viBufWrite");
}

ViStatus __wrap_viWrite(ViSession vi, ViConstBuf, ViUInt32, ViUInt32*) {
  return benchfw::probe::refuse(vi, "viWrite");
}

}  // extern "C"
