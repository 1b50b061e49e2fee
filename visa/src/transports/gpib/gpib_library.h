// The NI-488 style C API of the Linux GPIB driver package (libgpib.so.0),
// as the GPIB transport sees it: a table of the few calls it makes, and
// how to learn what the last call of this thread did.
//
// The package is not part of the distribution, so the library is loaded at
// run time (gpib_library.cpp); a machine without it builds and runs our
// VISA library all the same, and only a GPIB open reports it missing. Tests
// hand the transport a table of their own instead.
//
// Binding, written from the API as documented (no header of the package is
// used): ibdev, ibonl, ibwrt, ibrd, ibrsp, ibclr, ibtmo, ibeot and ibeos
// with the signatures of the 4.x user library, where counts are `long`
// (3.x declares them `unsigned long`: the same size and the same passing on
// 64-bit Linux). Every call returns ibsta. iberr and ibcntl come from the
// per-thread accessors ThreadIberr and ThreadIbcntl where the library
// exports them (current releases), and otherwise from the process-wide
// globals `iberr` and `ibcntl` that every release exports, with every call
// then made one at a time in the process so that the globals describe it.
// ibask and ibln, which viFindRsrc's listener scan needs, are optional: a
// library without them opens sessions all the same, and no scan is made.
#ifndef BENCHFW_VISA_GPIB_LIBRARY_H
#define BENCHFW_VISA_GPIB_LIBRARY_H

#include <mutex>

namespace benchfw::visa::gpib {

// The driver's library, as the dynamic linker finds it.
inline constexpr const char* kSoname = "libgpib.so.0";

// ibsta bits.
constexpr int kErr = 0x8000;   // the call failed: iberr says why
constexpr int kTimo = 0x4000;  // the time-out expired
constexpr int kEnd = 0x2000;   // a read ended with END (EOI, or the EOS byte)

// iberr values.
constexpr int kEdvr = 0;  // system error; ibcntl holds errno
constexpr int kEcic = 1;  // the board is not controller-in-charge
constexpr int kEnol = 2;  // no listener at the address
constexpr int kEadr = 3;  // addressing went wrong
constexpr int kEarg = 4;  // invalid argument
constexpr int kEsac = 5;  // the board is not system controller
constexpr int kEabo = 6;  // I/O aborted (time-out)
constexpr int kEneb = 7;  // no such board
constexpr int kEdma = 8;
constexpr int kEoip = 10;  // asynchronous I/O in progress
constexpr int kEcap = 11;  // no such capability
constexpr int kEfso = 12;  // file system error
constexpr int kEbus = 14;  // bus error while sending commands
constexpr int kEstb = 15;  // serial poll queue overflow
constexpr int kEsrq = 16;  // SRQ stuck
constexpr int kEtab = 20;  // table problem

// ibeos: end a read on the EOS byte (in the low 8 bits), and compare all
// 8 bits of it. Without kBin the driver compares only the low 7, so that
// 0x8A would end a read waiting for a line feed; VISA compares 8.
constexpr int kReos = 0x0400;
constexpr int kBin = 0x1000;

struct Api {
  int (*ibdev)(int board, int pad, int sad, int tmo, int sendEoi, int eos);
  int (*ibonl)(int ud, int online);
  int (*ibwrt)(int ud, const void* data, long count);
  int (*ibrd)(int ud, void* data, long count);
  int (*ibrsp)(int ud, char* statusByte);
  int (*ibclr)(int ud);
  int (*ibtmo)(int ud, int code);
  int (*ibeot)(int ud, int sendEoi);
  int (*ibeos)(int ud, int eos);
  // This thread's last outcome; null in a library that has only globals.
  int (*threadIberr)();
  long (*threadIbcntl)();
  // The process-wide outcome; read when the accessors above are null.
  volatile int* iberr;
  volatile long* ibcntl;
  // For finding devices (gpib_find.h); null where the library lacks them.
  int (*ibask)(int ud, int option, int* value) = nullptr;
  int (*ibln)(int ud, int pad, int sad, short* foundListener) = nullptr;
};

// What one call did.
struct Outcome {
  int ibsta;
  int iberr;    // meaningful when ibsta has kErr
  long ibcntl;  // bytes moved
};

// Held around each call and the reading of its outcome when only the
// globals tell the outcome, so that no other thread's call overwrites them
// in between.
std::mutex& globalsMutex();

// Makes one call and collects its outcome.
template <typename Call>
Outcome invoke(const Api& api, Call call) {
  if (api.threadIberr) {
    const int sta = call();
    return {sta, api.threadIberr(), api.threadIbcntl()};
  }
  std::lock_guard lock(globalsMutex());
  const int sta = call();
  return {sta, *api.iberr, *api.ibcntl};
}

// The installed libgpib.so.0, loaded on first success and kept for the
// life of the process (descriptors it handed out may still be in use).
// Null when it cannot be loaded or lacks a call we need; the next open
// looks for it again, at the cost of one failed dlopen.
const Api* installedLibrary();

}  // namespace benchfw::visa::gpib

#endif
