// `benchfw GPIB0::17::INSTR` on a machine without the GPIB driver's
// library: the updater's code and our VISA library, with a virtual clock
// that counts the updater's sleeps, while every open attempt is real.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "driver/run_frame.h"
#include "entry_point.h"
#include "expected_stderr.h"
#include "link/clock.h"
#include "link/connection.h"
#include "visa.h"

namespace benchfw {
namespace {

std::int64_t virtualMs = 0;
int sleeps = 0;

}  // namespace

void sleepMilliseconds(std::uint32_t ms) {
  virtualMs += ms;
  ++sleeps;
}

std::int32_t clockSeconds() { return static_cast<std::int32_t>(virtualMs / 1000); }

namespace {

using namespace std::chrono_literals;
constexpr const char* kResource = "GPIB0::17::INSTR";

// The open fails at once with VI_ERROR_LIBRARY_NFOUND, which no wait can
// change: the updater gives up on the first attempt, without a pause, and
// reports "VISA error" as for any other failure to open.
TEST(GpibWithoutTheLibrary, TheFirstOpenEndsTheRun) {
  if (void* installed = dlopen("libgpib.so.0", RTLD_NOW)) {
    dlclose(installed);
    GTEST_SKIP() << "a GPIB library is installed on this machine";
  }
  ViSession rm = VI_NULL, vi = VI_NULL;
  ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
  const auto start = std::chrono::steady_clock::now();
  const test::Outcome opened = test::capture([&] { openInstrument(rm, vi, kResource); });
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(opened.thrown, VI_ERROR_LIBRARY_NFOUND);
  EXPECT_EQ(opened.err, test::Texts{kResource}.open());
  EXPECT_EQ(vi, static_cast<ViSession>(VI_NULL));
  EXPECT_EQ(sleeps, 0) << "no retry for a library that is not installed";
  EXPECT_EQ(virtualMs, 0);
  EXPECT_LT(took, 1s);
  viClose(rm);

  const test::Outcome run = test::runEntry(runFrame, {"benchfw", kResource});
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.err, test::kOpenVisa + test::Texts{kResource}.open() + test::kVisaError);
}

// Nothing to scan with: viFindRsrc finds no GPIB resource, rather than
// failing.
TEST(GpibWithoutTheLibrary, FindListsNoGpibResource) {
  if (void* installed = dlopen("libgpib.so.0", RTLD_NOW)) {
    dlclose(installed);
    GTEST_SKIP() << "a GPIB library is installed on this machine";
  }
  ViSession rm = VI_NULL;
  ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
  ViFindList list = VI_NULL;
  ViUInt32 count = 0;
  char name[VI_FIND_BUFLEN] = {};
  EXPECT_EQ(viFindRsrc(rm, "GPIB?*", &list, &count, name), VI_ERROR_RSRC_NFOUND);
  EXPECT_EQ(count, 0u);
  viClose(rm);
}

}  // namespace
}  // namespace benchfw
