// The GPIB transport against a scripted table of the driver library's
// calls: every outcome the library reports as a status, the time-out codes
// it is handed, EOI on the last byte of a message only, reads to END, a
// write that goes on after a slice ran out, cut-off calls, and a library
// with only the process-wide globals. (tests/gpib runs it against the bus
// of benchfw-sim through a stand-in loaded by dlopen.)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/testing.h"
#include "loopback_server.h"
#include "transports/gpib/gpib_library.h"
#include "transports/transport.h"

namespace benchfw::visa {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The driver library's numbers, written out from the NI-488 function
// reference, which linux-gpib follows (not taken from gpib_library.h,
// which they check): ibsta bits, iberr codes, ibeos flags.
namespace ni {
// ibsta
constexpr int kErr = 0x8000;
constexpr int kTimo = 0x4000;
constexpr int kEnd = 0x2000;
constexpr int kCmpl = 0x0100;
// iberr
constexpr int kEdvr = 0, kEcic = 1, kEnol = 2, kEadr = 3, kEarg = 4, kEsac = 5, kEabo = 6,
              kEneb = 7, kEdma = 8, kEoip = 10, kEcap = 11, kEfso = 12, kEbus = 14, kEstb = 15,
              kEsrq = 16, kEtab = 20;
// ibeos: REOS ends a read at the EOS byte, XEOS sends EOI with it (never
// asked for: a message ends where the caller says), BIN compares all 8
// bits of it rather than the low 7.
constexpr int kReos = 0x0400;
constexpr int kBin = 0x1000;
}  // namespace ni
using ni::kCmpl;

// What the next data call (ibwrt, ibrd, ibrsp, ibclr) reports; with none
// scripted it completes: all bytes written, nothing read.
struct Answer {
  Answer(int sta = kCmpl, int err = 0, long n = -1, std::string data = {})
      : ibsta(sta), iberr(err), count(n), bytes(std::move(data)) {}
  int ibsta;
  int iberr;
  long count;         // -1: all of a write
  std::string bytes;  // a read's bytes
};

// One call the transport made, with the settings in effect for it.
struct Made {
  std::string name;
  long count = 0;
  int code = 0;
  bool eoi = false;
};

struct Library {
  std::deque<Answer> answers;
  std::vector<Made> calls;
  int ibdevError = -1;  // >= 0: ibdev fails with it
  int code = 0;
  bool eoi = false;
  int eos = 0;
  int ibtmoCalls = 0;
  bool online = false;
  // A call that times out takes the time of its code, as the driver's does.
  bool timeoutsTakeTime = false;
  int err = 0;
  long cnt = 0;
  // Raised at each data call, for a test that acts while one is in progress.
  test::Signal* called = nullptr;
};
Library* lib = nullptr;

constexpr std::chrono::microseconds kCodeWait[] = {0us, 10us, 30us, 100us, 300us, 1ms,
                                                   3ms, 10ms, 30ms, 100ms, 300ms, 1s};

int finish(const Answer& a, long count) {
  lib->err = a.iberr;
  lib->cnt = count;
  if ((a.ibsta & ni::kTimo) && lib->timeoutsTakeTime)
    std::this_thread::sleep_for(kCodeWait[lib->code]);
  return a.ibsta;
}

Answer next(const char* name, long count) {
  lib->calls.push_back({name, count, lib->code, lib->eoi});
  if (lib->called) lib->called->raise();
  if (lib->answers.empty()) return Answer{};
  Answer a = lib->answers.front();
  lib->answers.pop_front();
  return a;
}

int ibdev(int, int, int, int tmo, int eot, int eos) {
  lib->code = tmo;
  lib->eoi = eot != 0;
  lib->eos = eos;
  if (lib->ibdevError >= 0) {
    lib->err = lib->ibdevError;
    return -1;
  }
  lib->online = true;
  return 3;
}
int ibonl(int, int v) {
  lib->online = v != 0;
  return finish({}, 0);
}
int ibtmo(int, int v) {
  lib->code = v;
  ++lib->ibtmoCalls;
  return finish({}, 0);
}
int ibeot(int, int v) {
  lib->eoi = v != 0;
  return finish({}, 0);
}
int ibeos(int, int v) {
  lib->eos = v;
  return finish({}, 0);
}
int ibwrt(int, const void*, long count) {
  const Answer a = next("ibwrt", count);
  return finish(a, a.count < 0 ? count : a.count);
}
int ibrd(int, void* data, long count) {
  const Answer a = next("ibrd", count);
  const long n = std::min<long>(count, static_cast<long>(a.bytes.size()));
  std::memcpy(data, a.bytes.data(), static_cast<std::size_t>(n));
  return finish(a, n);
}
int ibrsp(int, char* stb) {
  const Answer a = next("ibrsp", 0);
  *stb = 0x42;
  return finish(a, 0);
}
int ibclr(int) { return finish(next("ibclr", 0), 0); }
int threadIberr() { return lib->err; }
long threadIbcntl() { return lib->cnt; }

volatile int globalIberr = 0;
volatile long globalIbcntl = 0;
int finishGlobally(int sta) {
  globalIberr = lib->err;
  globalIbcntl = lib->cnt;
  lib->err = -1;  // the per-thread values must not be read
  return sta;
}
int ibwrtGlobally(int ud, const void* data, long count) {
  return finishGlobally(ibwrt(ud, data, count));
}

const gpib::Api kPerThread = {ibdev, ibonl, ibwrt,       ibrd,         ibrsp,   ibclr,  ibtmo,
                              ibeot, ibeos, threadIberr, threadIbcntl, nullptr, nullptr};

class GpibTransport : public ::testing::Test {
 protected:
  GpibTransport() { lib = &library_; }
  ~GpibTransport() override { lib = nullptr; }

  std::unique_ptr<Transport> open(const gpib::Api& api = kPerThread,
                                  const char* resource = "GPIB0::17::INSTR") {
    ResourceName name;
    EXPECT_EQ(parseResourceName(resource, &name), VI_SUCCESS);
    std::unique_ptr<Transport> t;
    EXPECT_EQ(openGpibTransportOn(&api, name, &t), VI_SUCCESS);
    library_.calls.clear();
    return t;
  }
  static ViStatus write(Transport& t, const std::string& bytes, bool end, ViUInt32 timeoutMs,
                        std::size_t* sent = nullptr) {
    std::size_t ignored = 0;
    const ConstBuffer part{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
    return t.write(&part, 1, end, timeoutMs, sent ? sent : &ignored);
  }

  Library library_;
};

TEST_F(GpibTransport, EveryOutcomeBecomesAStatus) {
  using namespace ni;
  struct Case {
    int ibsta;
    int iberr;
    ViStatus status;
  } cases[] = {
      {kCmpl, 0, VI_SUCCESS},
      {kErr | kTimo, kEabo, VI_ERROR_TMO},
      {kErr, kEabo, VI_ERROR_TMO},
      {kTimo, 0, VI_ERROR_TMO},
      {kErr, kEnol, VI_ERROR_NLISTENERS},
      {kErr, kEneb, VI_ERROR_RSRC_NFOUND},
      {kErr, kEdvr, VI_ERROR_SYSTEM_ERROR},
      {kErr, kEcic, VI_ERROR_IO},
      {kErr, kEadr, VI_ERROR_IO},
      {kErr, kEarg, VI_ERROR_IO},
      {kErr, kEsac, VI_ERROR_IO},
      {kErr, kEdma, VI_ERROR_IO},
      {kErr, kEoip, VI_ERROR_IO},
      {kErr, kEcap, VI_ERROR_IO},
      {kErr, kEfso, VI_ERROR_IO},
      {kErr, kEbus, VI_ERROR_IO},
      {kErr, kEstb, VI_ERROR_IO},
      {kErr, kEsrq, VI_ERROR_IO},
      {kErr, kEtab, VI_ERROR_IO},
      {kErr, 99, VI_ERROR_IO},
  };
  const auto t = open();
  for (const Case& c : cases) {
    SCOPED_TRACE("ibsta " + std::to_string(c.ibsta) + " iberr " + std::to_string(c.iberr));
    library_.answers = {{c.ibsta, c.iberr, c.status == VI_SUCCESS ? -1 : 0}};
    EXPECT_EQ(write(*t, "*CLS\n", true, VI_TMO_IMMEDIATE), c.status);
    library_.answers = {{c.ibsta, c.iberr}};
    ViUInt16 stb = 0;
    EXPECT_EQ(t->readStb(&stb, VI_TMO_IMMEDIATE), c.status);
    library_.answers = {{c.ibsta, c.iberr}};
    EXPECT_EQ(t->clear(VI_TMO_IMMEDIATE), c.status);
    library_.answers = {{c.ibsta | kEnd, c.iberr, 0, "1\n"}};
    unsigned char data[8];
    std::size_t got = 0;
    bool end = false;
    EXPECT_EQ(t->read(data, sizeof data, &got, &end, VI_TMO_IMMEDIATE),
              c.status == VI_ERROR_TMO ? VI_SUCCESS : c.status)
        << "the bytes that came before a time-out are handed on";
  }
}

TEST_F(GpibTransport, OpenFailuresAndTheMissingLibrary) {
  ResourceName name;
  ASSERT_EQ(parseResourceName("GPIB0::17::INSTR", &name), VI_SUCCESS);
  std::unique_ptr<Transport> t;
  EXPECT_EQ(openGpibTransportOn(nullptr, name, &t), VI_ERROR_LIBRARY_NFOUND);
  for (const auto& [error, status] :
       {std::pair{ni::kEneb, VI_ERROR_RSRC_NFOUND}, std::pair{ni::kEdvr, VI_ERROR_SYSTEM_ERROR},
        std::pair{ni::kEarg, VI_ERROR_IO}}) {
    library_.ibdevError = error;
    EXPECT_EQ(openGpibTransportOn(&kPerThread, name, &t), status);
    EXPECT_EQ(t, nullptr);
  }
  library_.ibdevError = -1;
  ASSERT_EQ(openGpibTransportOn(&kPerThread, name, &t), VI_SUCCESS);
  EXPECT_TRUE(library_.eoi) << "a message ends with EOI unless told otherwise";
  t.reset();
  EXPECT_FALSE(library_.online) << "the descriptor goes with the transport";
}

// Each call gets at most 100 ms (code 9); a shorter wait is rounded up to
// the next code, and the code is set only when it changes.
TEST_F(GpibTransport, TimeoutsRoundUpToTheLibrarysCodes) {
  const auto t = open();
  const struct {
    ViUInt32 timeoutMs;
    int code;
  } cases[] = {{VI_TMO_IMMEDIATE, 1},
               {1, 5},
               {2, 6},
               {5, 7},
               {10, 7},
               {11, 8},
               {30, 8},
               {31, 9},
               {100, 9},
               {2000, 9},
               {VI_TMO_INFINITE, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeoutMs);
    ViUInt16 stb = 0;
    ASSERT_EQ(t->readStb(&stb, c.timeoutMs), VI_SUCCESS);
    EXPECT_EQ(stb, 0x42);
    EXPECT_EQ(library_.calls.back().code, c.code);
  }
  const int before = library_.ibtmoCalls;
  ViUInt16 stb = 0;
  ASSERT_EQ(t->readStb(&stb, VI_TMO_INFINITE), VI_SUCCESS);
  EXPECT_EQ(library_.ibtmoCalls, before);
}

// A wait longer than a slice is made of slices, and lasts the whole time-out.
// The time-out is many slices long, so that a loaded machine that oversleeps
// a slice still leaves room for more than one.
TEST_F(GpibTransport, LongWaitsAreMadeOfSlices) {
  const auto t = open();
  library_.timeoutsTakeTime = true;
  const Answer timedOut{ni::kErr | ni::kTimo, ni::kEabo};
  library_.answers.assign(20, timedOut);
  unsigned char data[8];
  std::size_t got = 0;
  bool end = false;
  const auto start = Clock::now();
  EXPECT_EQ(t->read(data, sizeof data, &got, &end, 1000), VI_ERROR_TMO);
  EXPECT_GE(Clock::now() - start, 1000ms);
  EXPECT_GE(library_.calls.size(), 2u);
  for (const Made& m : library_.calls) EXPECT_LE(m.code, 9);
}

TEST_F(GpibTransport, EoiGoesWithTheLastByteOfAMessageOnly) {
  const auto t = open();
  const std::string header = "#900001000", block(10000, 'x');
  const ConstBuffer parts[] = {
      {reinterpret_cast<const unsigned char*>(header.data()), header.size()},
      {reinterpret_cast<const unsigned char*>(block.data()), block.size()}};
  std::size_t sent = 0;
  ASSERT_EQ(t->write(parts, 2, false, 1000, &sent), VI_SUCCESS);
  ASSERT_EQ(t->write(parts, 2, true, 1000, &sent), VI_SUCCESS);
  EXPECT_EQ(sent, header.size() + block.size());
  std::vector<std::pair<long, bool>> seen;
  for (const Made& m : library_.calls) seen.emplace_back(m.count, m.eoi);
  const std::vector<std::pair<long, bool>> expected = {
      {10, false}, {4096, false}, {4096, false}, {1808, false},  // a stretch of a message
      {10, false}, {4096, false}, {4096, false}, {1808, true}};  // its end
  EXPECT_EQ(seen, expected);
  library_.calls.clear();
  ASSERT_EQ(write(*t, "", true, 1000), VI_SUCCESS);
  EXPECT_TRUE(library_.calls.empty()) << "END alone has no form on the bus";
}

// A slice that runs out part-way: the write goes on from the count the
// library reports, and gives up only after a whole time-out without progress.
TEST_F(GpibTransport, WritesGoOnWhileTheDeviceTakesBytes) {
  const auto t = open();
  library_.timeoutsTakeTime = true;
  const Answer partly{ni::kErr | ni::kTimo, ni::kEabo, 1000};
  const Answer nothing{ni::kErr | ni::kTimo, ni::kEabo, 0};
  library_.answers = {partly, partly, partly, partly};
  std::size_t sent = 0;
  EXPECT_EQ(write(*t, std::string(4096, 'x'), true, 150, &sent), VI_SUCCESS);
  EXPECT_EQ(sent, 4096u);
  ASSERT_EQ(library_.calls.size(), 5u);
  EXPECT_EQ(library_.calls.back().count, 96);

  library_.calls.clear();
  library_.answers = {partly};
  library_.answers.insert(library_.answers.end(), 10, nothing);
  const auto start = Clock::now();
  EXPECT_EQ(write(*t, std::string(4096, 'x'), true, 150, &sent), VI_ERROR_TMO);
  EXPECT_EQ(sent, 1000u);
  EXPECT_GE(Clock::now() - start, 150ms);
}

TEST_F(GpibTransport, ReadsEndWhereTheDeviceAssertedEnd) {
  const auto t = open();
  library_.answers = {{kCmpl, 0, 0, "12345678"}, {kCmpl | ni::kEnd, 0, 0, "9\n"}};
  unsigned char data[8];
  std::size_t got = 0;
  bool end = true;
  ASSERT_EQ(t->read(data, sizeof data, &got, &end, 1000), VI_SUCCESS);
  EXPECT_EQ(got, 8u);
  EXPECT_FALSE(end) << "the count ran out first";
  ASSERT_EQ(t->read(data, sizeof data, &got, &end, 1000), VI_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), got), "9\n");
  EXPECT_TRUE(end);
  // A library that says it completed but moved nothing is not asked again.
  library_.answers = {{kCmpl, 0, 0, ""}};
  EXPECT_EQ(t->read(data, sizeof data, &got, &end, 1000), VI_ERROR_IO);
}

TEST_F(GpibTransport, TerminationCharacterBecomesTheEosSetting) {
  const auto t = open();
  ASSERT_EQ(t->setAttribute(VI_ATTR_TERMCHAR, ','), VI_SUCCESS);
  EXPECT_EQ(library_.eos, 0);
  // Compared on 8 bits, as VISA compares it: without BIN the driver would
  // end a read waiting for a line feed at 0x8A.
  ASSERT_EQ(t->setAttribute(VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
  EXPECT_EQ(library_.eos, ni::kReos | ni::kBin | ',');
  ASSERT_EQ(t->setAttribute(VI_ATTR_TERMCHAR, '\n'), VI_SUCCESS);
  EXPECT_EQ(library_.eos, ni::kReos | ni::kBin | '\n');
  ASSERT_EQ(t->setAttribute(VI_ATTR_TERMCHAR_EN, VI_FALSE), VI_SUCCESS);
  EXPECT_EQ(library_.eos, 0);
  EXPECT_EQ(t->setAttribute(VI_ATTR_GPIB_PRIMARY_ADDR, 5), VI_ERROR_ATTR_READONLY);
  ViUInt16 address = 0;
  const auto withSecondary = open(kPerThread, "GPIB0::17::5::INSTR");
  ASSERT_EQ(withSecondary->getAttribute(VI_ATTR_GPIB_SECONDARY_ADDR, &address), VI_SUCCESS);
  EXPECT_EQ(address, 5);
}

// After cancel() no call reaches the library; one in progress ends with
// its slice.
TEST_F(GpibTransport, CancelCutsOffWithinASlice) {
  const auto t = open();
  library_.timeoutsTakeTime = true;
  library_.answers.assign(1000, Answer{ni::kErr | ni::kTimo, ni::kEabo});
  test::Signal inCall;
  library_.called = &inCall;
  std::thread closer([&] {
    inCall.wait();
    t->cancel();
  });
  ViUInt16 stb = 0;
  const auto start = Clock::now();
  EXPECT_EQ(t->readStb(&stb, VI_TMO_INFINITE), VI_ERROR_ABORT);
  EXPECT_LT(Clock::now() - start, 1s);
  closer.join();
  const std::size_t made = library_.calls.size();
  EXPECT_EQ(write(*t, "*CLS\n", true, 1000), VI_ERROR_ABORT);
  EXPECT_EQ(library_.calls.size(), made);
}

// Older releases tell a call's outcome only in process-wide globals.
TEST_F(GpibTransport, OutcomeFromTheGlobalsWithoutPerThreadAccessors) {
  gpib::Api globalsOnly = kPerThread;
  globalsOnly.ibwrt = ibwrtGlobally;
  globalsOnly.threadIberr = nullptr;
  globalsOnly.threadIbcntl = nullptr;
  globalsOnly.iberr = &globalIberr;
  globalsOnly.ibcntl = &globalIbcntl;
  const auto t = open(globalsOnly);
  library_.answers = {{ni::kErr, ni::kEnol, 3}};
  std::size_t sent = 0;
  EXPECT_EQ(write(*t, "*CLS\n", true, 1000, &sent), VI_ERROR_NLISTENERS);
  EXPECT_EQ(sent, 3u);
}

}  // namespace
}  // namespace benchfw::visa
