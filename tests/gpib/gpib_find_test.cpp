// viFindRsrc on GPIB: our VISA library scans the boards of the stand-in
// libgpib.so.0 (loaded by the library's own dlopen) for listeners, on a
// simulated bus served in this process by the simulator's GPIB front.
// What it lists for the instrument at a primary address, at a secondary
// one, on an empty bus and at the board's own address; that it leaves the
// board's time-out as it found it; that an expression no GPIB name can
// match costs no call into the driver at all; and that a listener check
// stuck in the driver does not hold viFindRsrc past its bound.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "scratch_dir.h"
#include "sim/core/dialogue_log.h"
#include "sim/core/instrument.h"
#include "sim/fronts/gpib/gpib_bus.h"
#include "visa.h"

namespace benchfw::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Names = std::vector<std::string>;

// ibask's option for the time-out code (NI-488 / linux-gpib: IbaTMO 0x3).
constexpr int kIbaTmo = 0x3;
// The stand-in board's time-out code before anyone changes it (T3s).
constexpr int kBoardTimeoutAtStart = 12;

// Raises a signal once the instrument has told every front added before
// this one that it is up: from then on the device is on the bus.
class UpSignal final : public sim::Front {
 public:
  void instrumentDown() override {}
  void instrumentUp() override { up_.raise(); }
  bool wait() { return up_.wait(); }

 private:
  Signal up_;
};

// The instrument on a simulated bus in this process, at primary address 17
// and optionally a secondary address; not started, it is an empty bus.
class Bus {
 public:
  Bus(const std::string& dir, std::optional<std::uint8_t> secondary, bool deviceOn)
      : instrument_({}, log_), front_(instrument_, secondary) {
    const std::string path = dir + "/bus.sock";
    std::string error;
    EXPECT_TRUE(front_.bind(path, &error)) << error;
    ::setenv("BENCHFW_FAKE_GPIB_BUS", path.c_str(), 1);
    instrument_.addFront(&front_);
    instrument_.addFront(&up_);
    front_.start();
    if (deviceOn) {
      instrument_.start();
      EXPECT_TRUE(up_.wait());
    }
  }
  ~Bus() {
    instrument_.stop();
    instrument_.removeFront(&up_);
    instrument_.removeFront(&front_);
    front_.stop();
  }

 private:
  sim::DialogueLog log_;
  sim::Instrument instrument_;
  sim::GpibBus front_;
  UpSignal up_;
};

// The stand-in's own calls, for what the library does not show.
class Driver {
 public:
  Driver() {
    handle_ = dlopen("libgpib.so.0", RTLD_NOW);
    EXPECT_NE(handle_, nullptr) << "LD_LIBRARY_PATH must lead to the stand-in";
    if (!handle_) return;
    calls_ = reinterpret_cast<long (*)()>(dlsym(handle_, "fake_gpib_calls"));
    stallFrom_ = reinterpret_cast<void (*)(int)>(dlsym(handle_, "fake_gpib_stall_checks_from"));
    stalled_ = reinterpret_cast<long (*)()>(dlsym(handle_, "fake_gpib_stalled_checks"));
    ibask_ = reinterpret_cast<int (*)(int, int, int*)>(dlsym(handle_, "ibask"));
    EXPECT_TRUE(calls_ && stallFrom_ && stalled_ && ibask_);
  }
  ~Driver() {
    if (handle_) dlclose(handle_);
  }
  long calls() const { return calls_(); }
  void stallChecksFrom(int pad) const { stallFrom_(pad); }
  long stalledChecks() const { return stalled_(); }
  int boardTimeoutCode() const {
    int code = -1;
    EXPECT_EQ(ibask_(0, kIbaTmo, &code) & 0x8000, 0);
    return code;
  }

 private:
  void* handle_ = nullptr;
  long (*calls_)() = nullptr;
  void (*stallFrom_)(int) = nullptr;
  long (*stalled_)() = nullptr;
  int (*ibask_)(int, int, int*) = nullptr;
};

class GpibFind : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS); }
  void TearDown() override {
    viClose(rm_);
    ::unsetenv("BENCHFW_FAKE_GPIB_BOARD_PAD");
  }

  // What viFindRsrc lists for `expr`, with its status.
  Names find(const char* expr, ViStatus* status = nullptr) {
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    char name[VI_FIND_BUFLEN] = {};
    const ViStatus st = viFindRsrc(rm_, expr, &list, &count, name);
    if (status) *status = st;
    Names names;
    if (st < VI_SUCCESS) return names;
    names.push_back(name);
    for (ViUInt32 i = 1; i < count; ++i) {
      EXPECT_EQ(viFindNext(list, name), VI_SUCCESS);
      names.push_back(name);
    }
    viClose(list);
    return names;
  }

  const ScratchDir scratch_{"gpib-find"};
  const Driver driver_;
  ViSession rm_ = VI_NULL;
};

// Exactly the addresses where the device listens, each as VISA names it;
// the board's own address is never checked, so a device there (which
// could only be a wiring mistake) is not listed. The scan hands the board
// back with the time-out it had.
TEST_F(GpibFind, ListsExactlyTheAddressesWhereADeviceListens) {
  const struct {
    const char* what;
    std::optional<std::uint8_t> secondary;
    bool deviceOn;
    const char* boardAddress;
    Names listed;
  } cases[] = {
      {"at a primary address", std::nullopt, true, "0", {"GPIB0::17::INSTR"}},
      {"at a secondary address", 5, true, "0", {"GPIB0::17::5::INSTR"}},
      {"at the last secondary address", 30, true, "0", {"GPIB0::17::30::INSTR"}},
      {"an empty bus", std::nullopt, false, "0", {}},
      {"at the board's own address", std::nullopt, true, "17", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ScratchDir dir{"gpib-find-case"};
    const Bus bus(dir.path(), c.secondary, c.deviceOn);
    ::setenv("BENCHFW_FAKE_GPIB_BOARD_PAD", c.boardAddress, 1);
    const long before = driver_.calls();
    ViStatus status = VI_SUCCESS;
    EXPECT_EQ(find("GPIB?*INSTR", &status), c.listed);
    EXPECT_EQ(status, c.listed.empty() ? VI_ERROR_RSRC_NFOUND : VI_SUCCESS);
    EXPECT_GT(driver_.calls(), before) << "no scan was made";
    EXPECT_EQ(driver_.boardTimeoutCode(), kBoardTimeoutAtStart);
  }
}

// What was listed opens, and the device answers there.
TEST_F(GpibFind, AListedSecondaryAddressOpens) {
  const Bus bus(scratch_.path(), 5, true);
  const Names listed = find("gpib0::17::?*");  // a lower-case expression finds them too
  ASSERT_EQ(listed, Names{"GPIB0::17::5::INSTR"});
  ViSession vi = VI_NULL;
  ASSERT_EQ(viOpen(rm_, listed[0].c_str(), VI_NO_LOCK, 0, &vi), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000), VI_SUCCESS);
  ASSERT_EQ(viPrintf(vi, "*IDN?\n"), VI_SUCCESS);
  char reply[128] = {};
  EXPECT_EQ(viScanf(vi, "%127t", reply), VI_SUCCESS);
  EXPECT_EQ(std::string(reply), "BENCHLAB,BL-7000,SN000123,MAIN 2.5.0\n");
  viClose(vi);
}

// A scan costs two bus transactions per address and board: an expression
// that no GPIB name can match must not start one, nor call the driver at
// all.
TEST_F(GpibFind, NoScanWhenTheExpressionCannotMatchAGpibName) {
  const Bus bus(scratch_.path(), std::nullopt, true);
  for (const char* expr : {"ASRL?*", "TCPIP?*INSTR", "USB[0-9]::?*", "GPIX?*", "[^G]?*"}) {
    SCOPED_TRACE(expr);
    const long before = driver_.calls();
    find(expr);
    EXPECT_EQ(driver_.calls(), before);
  }
  const Names listed = find("ASRL?*|GPIB0::17::INSTR");
  EXPECT_NE(std::find(listed.begin(), listed.end(), "GPIB0::17::INSTR"), listed.end());
}

// A driver stuck in a listener check (past address 17 here) holds nobody
// past the call's bound of about a second: viFindRsrc lists what was found
// before it.
TEST_F(GpibFind, AStuckListenerCheckDoesNotHoldTheCall) {
  const Bus bus(scratch_.path(), std::nullopt, true);
  driver_.stallChecksFrom(18);
  const auto start = Clock::now();
  const Names listed = find("GPIB?*");
  const auto took = Clock::now() - start;
  driver_.stallChecksFrom(-1);  // the scan's thread goes on, and ends
  EXPECT_EQ(listed, Names{"GPIB0::17::INSTR"});
  EXPECT_GE(driver_.stalledChecks(), 1);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace benchfw::test
