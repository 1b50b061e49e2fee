// A rehearsal build (placeholder images) answers any resource that may be a
// real instrument with one line and status 1, before it opens VISA ("Open
// VISA" would come first). The suite runs in a private network namespace,
// so that a failing check cannot reach beyond this machine.
#include <gtest/gtest.h>

#include <string>

#include "programs.h"
#include "scratch_dir.h"

namespace benchfw::test {
namespace {

using namespace std::chrono_literals;

class RehearsalBuild : public ::testing::TestWithParam<const char*> {};

TEST_P(RehearsalBuild, RefusesWithOneLineBeforeOpeningVisa) {
  const ScratchDir scratch("rehearsal");
  const UpdaterRun run = runUpdater(scratch.path(), GetParam(), 60s);
  ASSERT_TRUE(run.status.has_value()) << "benchfw did not end";
  EXPECT_EQ(*run.status, 1);
  EXPECT_EQ(run.err,
            "This benchfw carries placeholder images, not firmware, and updates only simulated "
            "instruments on this machine (TCPIP on localhost, 127.x.x.x or [::1]; "
            "ASRL/dev/pts/N); to update an instrument, build it with "
            "-DBENCHFW_MAIN_IMAGE=/path/to/main.bin -DBENCHFW_SUB_IMAGE=/path/to/sub.bin\n");
  EXPECT_EQ(run.out, "");
}

std::string nameOf(const ::testing::TestParamInfo<const char*>& param) {
  static const char* const names[] = {"OtherHost", "LoopbackLookalike", "Gpib"};
  return names[param.index];
}

INSTANTIATE_TEST_SUITE_P(OtherMachines, RehearsalBuild,
                         ::testing::Values("TCPIP0::192.0.2.1::5025::SOCKET",
                                           "TCPIP0::127.0.0.1.example::inst0::INSTR",
                                           "GPIB0::17::INSTR"),
                         nameOf);

}  // namespace
}  // namespace benchfw::test
