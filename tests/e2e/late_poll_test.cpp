// A whole update on every transport while the instrument holds back the
// first status poll after each of its starts: answered only after the
// updater's 1 s poll has given up on it, or never. The late answer must
// not reach a later poll or read, the lost one must hold nothing up: the
// update goes through with the standard error of any update, both images
// stored, and the fault struck once in each of the three phases.
//
// Over the raw socket, VXI-11 and HiSLIP the built benchfw runs against
// benchfw-sim. GPIB and USB have no route into a separate benchfw here (a
// rehearsal build refuses GPIB resources; USB has no bus without
// hardware), so the updater's own code runs in this process: on GPIB
// against benchfw-sim --gpib through the stand-in libgpib.so.0 (found on
// LD_LIBRARY_PATH), on USB against the simulated instrument in libusb's
// place. The portmapper is on port 111, so each row runs in a private
// network namespace (tests/netns/run_in_netns.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "driver/run_frame.h"
#include "entry_point.h"
#include "expected_stderr.h"
#include "payload/images.h"
#include "programs.h"
#include "scratch_dir.h"
#include "usb_instrument.h"

namespace benchfw::test {
namespace {

using namespace std::chrono_literals;

enum class Route { rawSocket, vxi11, hislip, gpib, usb };

struct Row {
  const char* name;
  Route route;
  // How late the late answer comes: on the raw socket and USB while the
  // next poll waits, so that it would be taken for that poll's answer;
  // over VXI-11 after the library's own second past the updater's time-out.
  std::chrono::milliseconds late;
  bool never;
  // The simulator's log line for each held-back poll.
  const char* logged;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::string delayFlag(const Row& row) {
  if (row.never) return "*STB?=never";
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "*STB?=%.1f",
                static_cast<double>(row.late.count()) / 1000);
  return seconds;
}

// "1.600 s" or "for ever", as the log says it.
std::string howLate(const Row& row) {
  if (row.never) return "for ever";
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f s", static_cast<double>(row.late.count()) / 1000);
  return seconds;
}

struct Ended {
  int status = -1;
  std::string err;
  std::string out;  // the built benchfw's only
};

class LatePoll : public ::testing::TestWithParam<Row> {
 protected:
  void TearDown() override {
    if (HasFailure() && !log_.empty()) {
      ADD_FAILURE() << "the simulator's log (last part):\n"
                    << log_.substr(log_.size() > 12000 ? log_.size() - 12000 : 0);
    }
  }

  // The update through benchfw-sim started with `flags`, once it listens.
  void updateThroughTheSimulator(std::vector<std::string> flags) {
    const Row& row = GetParam();
    flags.insert(flags.end(),
                 {"--restart-time", "0", "--save-images", dir_, "--delay-reply", delayFlag(row)});
    Simulator sim(dir_, flags);
    ASSERT_FALSE(sim.resource().empty()) << sim.errors();
    std::string resource;
    switch (row.route) {
      case Route::rawSocket: resource = sim.resource(); break;
      case Route::vxi11:
        ASSERT_TRUE(waitForPort(111, 10s)) << sim.errors();
        resource = "TCPIP0::127.0.0.1::inst0::INSTR";
        break;
      case Route::hislip: resource = sim.hislipResource(); break;
      default: resource = "GPIB0::17::INSTR"; break;
    }
    ASSERT_FALSE(resource.empty()) << sim.errors();
    Ended run;
    if (row.route == Route::gpib) {
      const Outcome o = runEntry(runFrame, {"benchfw", resource});
      run.status = o.result;
      run.err = o.err;
    } else {
      const UpdaterRun child = runUpdater(dir_, resource, 240s);
      ASSERT_TRUE(child.status.has_value()) << "benchfw did not end; it wrote:\n" << child.err;
      run = {*child.status, child.err, child.out};
    }
    expectUpdated(run, resource);
    for (const char* app : {"sub", "main"}) {
      const auto stored = readBytes(dir_ + "/" + app + ".bin");
      const bool sub = app[0] == 's';
      EXPECT_EQ(stored,
                sub ? std::vector<std::uint8_t>(subAppImage, subAppImage + kSubAppImageSize)
                    : std::vector<std::uint8_t>(mainAppImage, mainAppImage + kMainAppImageSize))
          << "the stored " << app << " image differs from the embedded one";
    }
    sim.process().stop();
    log_ = sim.log();
  }

  void updateOverUsb() {
    const Row& row = GetParam();
    sim::InstrumentConfig config;
    config.restartTime = 0s;
    config.acceptAnyImage = !placeholderImages();  // real firmware has no header to check
    config.faults.delayedReplies[sim::CommandId::stbQuery] = {1, row.late, row.never};
    {
      UsbInstrument usb(config, {}, {}, dir_ + "/usb.log");
      const Outcome o = runEntry(runFrame, {"benchfw", usb.resource()});
      expectUpdated({o.result, o.err, ""}, usb.resource());
      const auto main = usb.instrument().storedImage(sim::App::main);
      const auto sub = usb.instrument().storedImage(sim::App::sub);
      ASSERT_TRUE(main && sub);
      EXPECT_TRUE(
          std::equal(main->begin(), main->end(), mainAppImage, mainAppImage + kMainAppImageSize))
          << "the stored main image differs from the embedded one";
      EXPECT_TRUE(std::equal(sub->begin(), sub->end(), subAppImage, subAppImage + kSubAppImageSize))
          << "the stored sub image differs from the embedded one";
    }
    log_ = readFile(dir_ + "/usb.log");
  }

  void expectUpdated(const Ended& run, const std::string& resource) {
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, Texts{resource}.fullUpdate());
    EXPECT_EQ(run.out, "") << "benchfw wrote to standard output";
  }

  const ScratchDir scratch_{"late-poll"};
  const std::string dir_ = scratch_.path();
  const std::string bus_ = dir_ + "/bus.sock";
  std::string log_;
};

TEST_P(LatePoll, UpdateGoesThrough) {
  const Row& row = GetParam();
  switch (row.route) {
    case Route::rawSocket: updateThroughTheSimulator({"--port", "0"}); break;
    case Route::vxi11: updateThroughTheSimulator({"--port", "0", "--vxi11"}); break;
    case Route::hislip:
      updateThroughTheSimulator({"--port", "0", "--hislip", "--hislip-port", "0"});
      break;
    case Route::gpib:
      ::setenv("BENCHFW_FAKE_GPIB_BUS", bus_.c_str(), 1);
      updateThroughTheSimulator({"--port", "0", "--gpib", bus_});
      break;
    case Route::usb: updateOverUsb(); break;
  }
  if (HasFatalFailure()) return;
  EXPECT_EQ(
      occurrences(log_,
                  std::string(row.logged) +
                      (row.route == Route::gpib || row.route == Route::usb ? "" : howLate(row))),
      3u)
      << "not one held-back poll per phase";
  if (row.route == Route::hislip) {
    // Each given-up query costs its session; the one opened in its place
    // takes the instrument's lock again before it carries anything.
    EXPECT_EQ(occurrences(log_, "lock granted"), occurrences(log_, "Initialize sub-address"));
  }
}

const Row kRows[] = {
    {"RawSocket_Late", Route::rawSocket, 1600ms, false, "response to *STB? held back "},
    {"RawSocket_Never", Route::rawSocket, 0ms, true, "response to *STB? held back "},
    {"Vxi11_Late", Route::vxi11, 2600ms, false, "response to device_readstb held back "},
    {"Vxi11_Never", Route::vxi11, 0ms, true, "response to device_readstb held back "},
    {"Hislip_Late", Route::hislip, 2600ms, false, "response to AsyncStatusQuery held back "},
    {"Hislip_Never", Route::hislip, 0ms, true, "response to AsyncStatusQuery held back "},
    // A bus has no late answer: the poll ends unanswered at the
    // controller's time-out however late the device would have been.
    {"Gpib_Late", Route::gpib, 2600ms, false, "response to serial poll held back"},
    {"Gpib_Never", Route::gpib, 0ms, true, "response to serial poll held back"},
    {"Usb_Late", Route::usb, 1600ms, false, "READ_STATUS_BYTE held back (fault)"},
    {"Usb_Never", Route::usb, 0ms, true, "READ_STATUS_BYTE held back (fault)"},
};

INSTANTIATE_TEST_SUITE_P(Transports, LatePoll, ::testing::ValuesIn(kRows),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace benchfw::test
