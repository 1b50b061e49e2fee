// GPIB INSTR (GPIB[board]::primary[::secondary][::INSTR]) through the GPIB
// driver's NI-488 style library (gpib_library.h); viFindRsrc's listener
// scan is in gpib_find.cpp.
//
// On the bus a message ends with END: EOI asserted with its last byte. A
// write that ends a message has the library assert EOI on its last byte
// (ibeot on), every other write goes without (the formatted write buffer's
// full buffers, the pieces of a block); a read ends where the device
// asserted EOI. viReadSTB is a serial poll (ibrsp), viClear a selected
// device clear (ibclr).
//
// Waiting: the library's calls block, each for at most the time-out code
// set on the descriptor. We give every call a code of at most 100 ms (a
// shorter wait, or the last part of a longer one, rounded up to the next
// code) and call again until the session's time-out has passed, so that
// cancel() cuts a call off within one such slice, VI_TMO_INFINITE
// included, without calling into the library from a second thread. A
// write that times out part-way goes on from the count the library
// reports (ibcntl); a write is cut into pieces small enough to cross the
// bus within one slice, so on a device that keeps up no slice times out.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>

#include "core/testing.h"
#include "io/deadline.h"
#include "transports/gpib/gpib_find.h"
#include "transports/gpib/gpib_library.h"
#include "transports/gpib/gpib_transport.h"
#include "transports/transport.h"

namespace benchfw::visa {
namespace {

// The longest wait handed to one library call, and its time-out code.
constexpr ViUInt32 kSliceMs = 100;
// The most bytes one ibwrt carries: at the 40 kB/s of a slow device this
// still crosses the bus within a slice.
constexpr std::size_t kWriteChunk = 4096;

// The longest wait each time-out code allows, in microseconds; code 0 is
// "no limit", which we never use.
constexpr std::uint64_t kCodeLimitUs[] = {
    0,         10,         30,         100,         300,         1'000,
    3'000,     10'000,     30'000,     100'000,     300'000,     1'000'000,
    3'000'000, 10'000'000, 30'000'000, 100'000'000, 300'000'000, 1'000'000'000};

// The shortest code that waits at least `ms`; VI_TMO_IMMEDIATE gets the
// shortest there is.
int timeoutCodeFor(ViUInt32 ms) {
  const std::uint64_t us = std::uint64_t{ms} * 1000;
  for (int code = 1; code < static_cast<int>(std::size(kCodeLimitUs)); ++code) {
    if (kCodeLimitUs[code] >= us) return code;
  }
  return static_cast<int>(std::size(kCodeLimitUs)) - 1;
}

// One time-out's wait, handed to the library a slice at a time: the first
// slice is the time-out itself when it is shorter than a slice, each later
// one what is left of it.
class SlicedWait {
 public:
  explicit SlicedWait(ViUInt32 timeoutMs)
      : deadline_(Deadline::after(timeoutMs)), next_(timeoutMs) {}

  // The time-out code for the next call.
  int nextCode() {
    const int code = timeoutCodeFor(std::min(next_, kSliceMs));
    next_ = deadline_.remainingMs();
    return code;
  }
  bool over() const { return deadline_.passed(); }

 private:
  Deadline deadline_;
  ViUInt32 next_;
};

bool timedOut(const gpib::Outcome& o) {
  return (o.ibsta & gpib::kTimo) || ((o.ibsta & gpib::kErr) && o.iberr == gpib::kEabo);
}

// Bytes the call moved, as far as `limit` allows: the count comes from the
// driver, and no more than was asked for can have been moved.
std::size_t movedBytes(const gpib::Outcome& o, std::size_t limit) {
  return o.ibcntl <= 0 ? 0 : std::min(static_cast<std::size_t>(o.ibcntl), limit);
}

// A call's outcome as a status (the table in docs/visa/gpib.md).
ViStatus gpibStatus(const gpib::Outcome& o) {
  if (timedOut(o)) return VI_ERROR_TMO;
  if (!(o.ibsta & gpib::kErr)) return VI_SUCCESS;
  switch (o.iberr) {
    case gpib::kEnol: return VI_ERROR_NLISTENERS;
    case gpib::kEneb: return VI_ERROR_RSRC_NFOUND;
    case gpib::kEdvr: return VI_ERROR_SYSTEM_ERROR;
    default: return VI_ERROR_IO;
  }
}

class GpibTransport final : public Transport {
 public:
  GpibTransport(const gpib::Api& api, int ud, int timeoutCode, const ResourceName& name)
      : api_(api),
        ud_(ud),
        timeoutCode_(timeoutCode),
        primary_(name.primaryAddress),
        secondary_(name.secondaryAddress ? static_cast<ViUInt16>(*name.secondaryAddress)
                                         : static_cast<ViUInt16>(VI_NO_SEC_ADDR)) {}
  ~GpibTransport() override { release(); }

  ViStatus write(const ConstBuffer* parts, std::size_t count, bool end, ViUInt32 timeoutMs,
                 std::size_t* sent) override {
    *sent = 0;
    std::size_t left = 0;
    for (std::size_t i = 0; i < count; ++i) left += parts[i].size;
    // END travels with a data byte: an empty write, which would carry END
    // alone, has nothing to put on the bus.
    for (std::size_t i = 0; i < count; ++i) {
      const auto* data = static_cast<const unsigned char*>(parts[i].data);
      for (std::size_t offset = 0; offset < parts[i].size;) {
        const std::size_t n = std::min(kWriteChunk, parts[i].size - offset);
        std::size_t moved = 0;
        const ViStatus st = writeChunk(data + offset, n, end && n == left, timeoutMs, &moved);
        *sent += moved;
        offset += moved;
        left -= moved;
        if (st != VI_SUCCESS) return st;
      }
    }
    return VI_SUCCESS;
  }

  ViStatus read(unsigned char* data, std::size_t capacity, std::size_t* got, bool* end,
                ViUInt32 timeoutMs) override {
    *got = 0;
    *end = false;
    if (capacity == 0) return VI_SUCCESS;
    SlicedWait wait(timeoutMs);
    for (;;) {
      if (ViStatus st = beforeCall(wait); st != VI_SUCCESS) return st;
      const gpib::Outcome o =
          call([&] { return api_.ibrd(ud_, data, static_cast<long>(capacity)); });
      const std::size_t n = movedBytes(o, capacity);
      if (timedOut(o)) {
        // Bytes that came before a slice ran out are handed on as they
        // are; the rest of the message follows with the next read.
        *got = n;
        if (n > 0) return VI_SUCCESS;
        if (wait.over()) return VI_ERROR_TMO;
        continue;
      }
      if (o.ibsta & gpib::kErr) return gpibStatus(o);
      *got = n;
      *end = (o.ibsta & gpib::kEnd) != 0;
      // A read that completed with neither bytes nor END would be asked
      // again for ever.
      return n > 0 || *end ? VI_SUCCESS : VI_ERROR_IO;
    }
  }

  ViStatus readStb(ViUInt16* stb, ViUInt32 timeoutMs) override {
    char byte = 0;
    const ViStatus st = repeatUntilDone(timeoutMs, [&] { return api_.ibrsp(ud_, &byte); });
    if (st == VI_SUCCESS) *stb = static_cast<unsigned char>(byte);
    return st;
  }

  ViStatus clear(ViUInt32 timeoutMs) override {
    // A clear said twice does no harm, so a slice that ran out says it again.
    return repeatUntilDone(timeoutMs, [&] { return api_.ibclr(ud_); });
  }

  ViStatus setAttribute(ViAttr attr, ViAttrState value) override {
    switch (attr) {
      case VI_ATTR_TERMCHAR:
        if (value > 0xFF) return VI_ERROR_NSUP_ATTR_STATE;
        termChar_ = static_cast<unsigned char>(value);
        return applyEos(termCharEnabled_);
      case VI_ATTR_TERMCHAR_EN:
        if (value != VI_TRUE && value != VI_FALSE) return VI_ERROR_NSUP_ATTR_STATE;
        return applyEos(value == VI_TRUE);
      case VI_ATTR_GPIB_PRIMARY_ADDR:
      case VI_ATTR_GPIB_SECONDARY_ADDR: return VI_ERROR_ATTR_READONLY;
      default: return VI_ERROR_NSUP_ATTR;
    }
  }

  ViStatus getAttribute(ViAttr attr, void* out) override {
    switch (attr) {
      case VI_ATTR_GPIB_PRIMARY_ADDR:
        std::memcpy(out, &primary_, sizeof primary_);
        return VI_SUCCESS;
      case VI_ATTR_GPIB_SECONDARY_ADDR:
        std::memcpy(out, &secondary_, sizeof secondary_);
        return VI_SUCCESS;
      default: return VI_ERROR_NSUP_ATTR;
    }
  }

  void cancel() override { cancelled_.store(true, std::memory_order_release); }

  ViStatus close() override { return release(); }

 private:
  template <typename Call>
  gpib::Outcome call(Call c) {
    return gpib::invoke(api_, c);
  }

  // What every call does first: stop if cut off, and give the call the
  // next slice of the wait.
  ViStatus beforeCall(SlicedWait& wait) {
    if (cancelled_.load(std::memory_order_acquire)) return VI_ERROR_ABORT;
    return setTimeoutCode(wait.nextCode());
  }

  ViStatus setTimeoutCode(int code) {
    if (code == timeoutCode_) return VI_SUCCESS;
    const gpib::Outcome o = call([&] { return api_.ibtmo(ud_, code); });
    if (o.ibsta & gpib::kErr) return gpibStatus(o);
    timeoutCode_ = code;
    return VI_SUCCESS;
  }

  ViStatus setEoi(bool on) {
    if (on == eoi_) return VI_SUCCESS;
    const gpib::Outcome o = call([&] { return api_.ibeot(ud_, on ? 1 : 0); });
    if (o.ibsta & gpib::kErr) return gpibStatus(o);
    eoi_ = on;
    return VI_SUCCESS;
  }

  ViStatus applyEos(bool enabled) {
    const int eos = enabled ? gpib::kReos | gpib::kBin | termChar_ : 0;
    const gpib::Outcome o = call([&] { return api_.ibeos(ud_, eos); });
    if (o.ibsta & gpib::kErr) return gpibStatus(o);
    termCharEnabled_ = enabled;
    return VI_SUCCESS;
  }

  // One piece of a write; slices that run out while the device still takes
  // bytes start the time-out again, as any wait for progress does.
  ViStatus writeChunk(const unsigned char* data, std::size_t size, bool eoi, ViUInt32 timeoutMs,
                      std::size_t* moved) {
    *moved = 0;
    SlicedWait stall(timeoutMs);
    while (*moved < size) {
      if (ViStatus st = beforeCall(stall); st != VI_SUCCESS) return st;
      if (ViStatus st = setEoi(eoi); st != VI_SUCCESS) return st;
      const std::size_t left = size - *moved;
      const gpib::Outcome o =
          call([&] { return api_.ibwrt(ud_, data + *moved, static_cast<long>(left)); });
      const std::size_t n = movedBytes(o, left);
      *moved += n;
      if (!timedOut(o)) {
        if (o.ibsta & gpib::kErr) return gpibStatus(o);
        if (n == 0) return VI_ERROR_IO;  // "done" with nothing moved: never ends otherwise
        continue;
      }
      if (n > 0) {
        stall = SlicedWait(timeoutMs);
      } else if (stall.over()) {
        return VI_ERROR_TMO;
      }
    }
    return VI_SUCCESS;
  }

  // A call that either completes or runs out of its slice, made again
  // until it completes, fails otherwise, or the time-out has passed.
  template <typename Call>
  ViStatus repeatUntilDone(ViUInt32 timeoutMs, Call c) {
    SlicedWait wait(timeoutMs);
    for (;;) {
      if (ViStatus st = beforeCall(wait); st != VI_SUCCESS) return st;
      const gpib::Outcome o = call(c);
      if (!timedOut(o)) return gpibStatus(o);
      if (wait.over()) return VI_ERROR_TMO;
    }
  }

  ViStatus release() {
    if (ud_ < 0) return VI_SUCCESS;
    const gpib::Outcome o = call([&] { return api_.ibonl(ud_, 0); });
    ud_ = -1;
    return gpibStatus(o);
  }

  const gpib::Api& api_;
  int ud_;
  int timeoutCode_;
  bool eoi_ = true;  // as ibdev was told
  bool termCharEnabled_ = false;
  unsigned char termChar_ = '\n';
  const ViUInt16 primary_;
  const ViUInt16 secondary_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

ViStatus openGpibTransportOn(const gpib::Api* api, const ResourceName& name,
                             std::unique_ptr<Transport>* out) {
  if (!api) return VI_ERROR_LIBRARY_NFOUND;
  // The bus sends a secondary address n as 0x60 + n; 0 means none.
  const int sad = name.secondaryAddress ? 0x60 + static_cast<int>(*name.secondaryAddress) : 0;
  const int code = timeoutCodeFor(kSliceMs);
  int ud = -1;
  const gpib::Outcome o = gpib::invoke(*api, [&] {
    ud = api->ibdev(static_cast<int>(name.board), static_cast<int>(name.primaryAddress), sad, code,
                    1, 0);
    return ud < 0 ? gpib::kErr : 0;
  });
  if (ud < 0) return gpibStatus(o);
  *out = std::make_unique<GpibTransport>(*api, ud, code, name);
  return VI_SUCCESS;
}

namespace {

// The driver's library is loaded at the first open that finds it; the
// session has no device lock of its own to take.
ViStatus openGpib(const ResourceName& name, const OpenRequest& /*request*/,
                  std::unique_ptr<Transport>* out) {
  return openGpibTransportOn(gpib::installedLibrary(), name, out);
}

std::string gpibLockKey(const ResourceName& name) {
  return "gpib|" + std::to_string(name.board) + "|" + std::to_string(name.primaryAddress) + "|" +
         (name.secondaryAddress ? std::to_string(*name.secondaryAddress) : "-");
}

// A scan costs two listener checks per address on every board: it is made
// only for an expression that could match a GPIB name.
void enumerateGpib(const FindRequest& request, std::vector<std::string>* out) {
  if (!request.mayMatch("GPIB")) return;
  if (const gpib::Api* api = gpib::installedLibrary()) {
    gpib::findListeners(*api, request.deadline, out);
  }
}

std::string gpibUnavailable() {
  if (gpib::installedLibrary()) return {};
  return std::string(gpib::kSoname) + " cannot be loaded, or lacks a call this library needs";
}

}  // namespace

const TransportRow kGpibTransport = {
    .title = "GPIB",
    .kind = ResourceName::Kind::gpib,
    .open = openGpib,
    .lockKey = gpibLockKey,
    .enumerate = enumerateGpib,
    .unavailable = gpibUnavailable,
    .nameAttribute = nullptr,
};

}  // namespace benchfw::visa
