// The probe's side of the VISA-function seam. The probe is linked with
// each VISA function it or the updater's shared link code calls wrapped
// (the linker's --wrap, probe/CMakeLists.txt): every call, the shared
// code's included, comes here first, and the updater itself, linked
// without the wraps, is untouched. Here the calls are
//  * held to the probe's promise to change nothing in the instrument: the
//    only messages that may be written are "*IDN?" and the state query;
//    every other write, a device clear and a status-byte read are refused
//    with VI_ERROR_NSUP_OPER before they reach the library (the updater's
//    code that the probe links never runs, and if it ever did, it would
//    stop here);
//  * written to standard error once tracing is on, for support requests:
//    the call with its arguments, its status with the library's text for
//    it, when it began and how long it took, and the bytes of each message
//    written or read, escaped and cut after kTracedBytes.
#ifndef BENCHFW_PROBE_VISA_SEAM_H
#define BENCHFW_PROBE_VISA_SEAM_H

#include <cstddef>
#include <string_view>

namespace benchfw::probe {

inline constexpr std::size_t kTracedBytes = 64;

// Every VISA call from now on is traced; times count from this call.
void startTrace();

// Whether the probe may write `message` to an instrument.
bool isReadOnlyMessage(std::string_view message);

}  // namespace benchfw::probe

#endif
