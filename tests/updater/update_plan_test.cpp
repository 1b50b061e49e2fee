/*
 * Drives runUpdatePlan and runFrame through the scripted VISA double from dialogue.h. Each test
 * lists the instrument's side of the dialogue. A phase opens a session and queries the running
 * application ("1\n" for main, "0\n" for sub, as the logged messages show), may download an image
 * and restart, then closes and waits. Results are checked through the Outcome's result, err and
 * thrown fields, through transcripts filtered to a few operations, and through
 * expectSessionsNeverOverlap, which walks the recorded calls.
 */
#include "driver/update_plan.h"

#include <gtest/gtest.h>

#include <string>

#include "dialogue.h"
#include "driver/run_frame.h"
#include "payload/images.h"

namespace benchfw {
namespace {

using namespace testing;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// capture runs the plan and collects what the tests read back: the return value, standard error,
// and any thrown status.
Outcome runPlan() {
  return capture([] { return runUpdatePlan(kRm, kResource); });
}

// Phases as the instrument sees them. Sessions 11, 12, 13 belong to
// phases 1, 2, 3.
std::vector<Step> phase(ViSession vi, const char* state) {
  return answeringOpen(vi) + stateQuery(state);
}

// The opening shared by runs that start in the main application: phase 1 finds main, sends the sub
// image, restarts, closes and waits.
const std::vector<Step> kMainThenSub =
    phase(11, "1\n") + download() + restart() + closes() + std::vector<Step>{sleeps()};

// No session is open while the plan waits, and never two at once (the
// resource manager is no instrument session).
void expectSessionsNeverOverlap(const Script& script) {
  // Only successful viOpen calls are counted, so the manager opened by viOpenDefaultRM never is.
  // Each counted open must raise the count to exactly 1; opening 12 before 11 is closed gives 2
  // and fails.
  int open = 0;
  for (const Call& c : script.calls()) {
    if (c.op == Op::open && c.returned == VI_SUCCESS) {
      EXPECT_EQ(++open, 1) << script.transcript();
    }
    // Skipping the manager's close keeps the count from going negative when runFrame closes the
    // manager last.
    if (c.op == Op::close && c.session != kRm) --open;
    if (c.op == Op::sleep) {
      EXPECT_EQ(open, 0) << "session open during a wait";
    }
  }
  EXPECT_EQ(open, 0);
}

TEST(UpdatePlan, StartingInSubSkipsTheSubImageButStillWaits) {
  Script script;
  // An instrument already in the sub application: phase 1 closes without sending anything, yet the
  // plan still waits (zero milliseconds) before phase 2 sends the main image.
  script.expect(phase(11, "0\n") + closes() + std::vector<Step>{sleeps()} + phase(12, "0\n") +
                download() + restart() + closes() + std::vector<Step>{sleeps()} + phase(13, "1\n") +
                closes());
  const Outcome o = runPlan();
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(script.transcript({Op::bufWrite, Op::sleep}), "sleep 0\nviBufWrite(12, mainAppImage, " +
                                                              std::to_string(kMainAppImageSize) +
                                                              ") -> 0\nsleep 10000\n");
  expectSessionsNeverOverlap(script);
}

TEST(UpdatePlan, WrongApplicationEndsWithItsMessage) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string tail;
  } cases[] = {
      {"restart into sub ignored", kMainThenSub + phase(12, "1\n") + closes(),
       ":DIAG:HW:HOST:FW:MAIN? = 1\nMain app is running.  Sub app expected.\n"},
      {"restart into main ignored",
       kMainThenSub + phase(12, "0\n") + download() + restart() + closes() +
           std::vector<Step>{sleeps()} + phase(13, "0\n") + closes(),
       ":DIAG:HW:HOST:FW:MAIN? = 0\nSub app is running.  Main app expected.\n"},
  };
  // Each case is a restart the instrument ignored; the plan must return 1 and end standard error
  // with the state it read and the matching message.
  for (const Case& c : cases) {
    Script script;
    script.expect(c.steps);
    const Outcome o = runPlan();
    EXPECT_EQ(o.result, 1) << c.name;
    // Guards the substr below, which would throw if err were shorter than the expected tail.
    ASSERT_GE(o.err.size(), c.tail.size());
    EXPECT_EQ(o.err.substr(o.err.size() - c.tail.size()), c.tail) << c.name;
    // The message comes before the session is closed.
    EXPECT_EQ(script.calls().back().op, Op::close);
    // stderrAt of the final close equals the full captured length, so nothing reached standard
    // error after the close.
    EXPECT_EQ(script.calls().back().stderrAt, static_cast<long>(o.err.size()));
    expectSessionsNeverOverlap(script);
  }
  // The main image never went out when phase 2 found the main application.
  Script script;
  // Case 0 is replayed on a fresh script, because each script in the loop ended with its
  // iteration.
  script.expect(cases[0].steps);
  runPlan();
  EXPECT_EQ(script.transcript({Op::bufWrite}),
            "viBufWrite(11, subAppImage, " + std::to_string(kSubAppImageSize) + ") -> 0\n");
}

TEST(UpdatePlan, ThrowInEachPhaseClosesThatPhasesSession) {
  const std::vector<Step> failingQuery =
      answeringOpen(0) + std::vector<Step>{fails(Op::clear, VI_ERROR_IO)};
  // Each case makes the first call after a phase's open, a viClear, fail with VI_ERROR_IO in phase
  // 1, 2 or 3. The status must come out of the plan as thrown, and the last call must close that
  // phase's session.
  struct Case {
    std::vector<Step> steps;
    ViSession closed;
  } cases[] = {
      {answeringOpen(11) + std::vector<Step>{fails(Op::clear, VI_ERROR_IO)} + closes(), 11},
      {kMainThenSub + answeringOpen(12) + std::vector<Step>{fails(Op::clear, VI_ERROR_IO)} +
           closes(),
       12},
      {kMainThenSub + phase(12, "0\n") + download() + restart() + closes() +
           std::vector<Step>{sleeps()} + answeringOpen(13) +
           std::vector<Step>{fails(Op::clear, VI_ERROR_IO)} + closes(),
       13},
  };
  for (const Case& c : cases) {
    Script script;
    script.expect(c.steps);
    const Outcome o = runPlan();
    EXPECT_EQ(o.thrown, VI_ERROR_IO);
    EXPECT_EQ(script.calls().back().op, Op::close);
    EXPECT_EQ(script.calls().back().session, c.closed);
    expectSessionsNeverOverlap(script);
  }
}

TEST(UpdatePlan, FailedDownloadInPhaseTwoClosesItsSessionThenTheResourceManager) {
  // runFrame opens the manager itself, hence openRm first. In phase 2 the viPrintf before the
  // block succeeds, then viBufWrite fails with VI_ERROR_CONN_LOST.
  Script script;
  script.expect(std::vector<Step>{openRm()} + kMainThenSub + phase(12, "0\n") +
                std::vector<Step>{call(Op::printf), fails(Op::bufWrite, VI_ERROR_CONN_LOST)} +
                closes() + closes());
  std::string argv0 = "benchfw", arg = kResource;
  // runFrame takes mutable char*, so argv points into std::string buffers and ends with the usual
  // null entry.
  char* argv[] = {argv0.data(), arg.data(), nullptr};
  CaptureStderr();
  EXPECT_EQ(runFrame(2, argv), 1);
  const std::string err = GetCapturedStderr();
  // The manager, session 1, closes only after the failing phase's session 12.
  EXPECT_EQ(script.transcript({Op::close}),
            "viClose(11) -> 0\nviClose(12) -> 0\nviClose(1) -> 0\n");
  const std::string tail =
      "Update main app (" + std::to_string(kMainAppImageSize) + " bytes) ...\nVISA error\n";
  EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
}

// The whole run of an instrument that starts in the main application: both
// images, each phase's session closed before the wait that follows it, and
// the updater's standard error line by line.
TEST(UpdatePlan, StartingInMainSendsBothImagesAndEndsInMain) {
  Script script;
  script.expect(std::vector<Step>{openRm()} + kMainThenSub + phase(12, "0\n") + download() +
                restart() + closes() + std::vector<Step>{sleeps()} + phase(13, "1\n") + closes() +
                closes());
  const Outcome o = runEntry(runFrame, {"benchfw", kResource});
  EXPECT_EQ(o.result, 0);
  const std::string open = std::string("Open Instrument(") + kResource + ")\n";
  const std::string idn = "*IDN? = " + kIdentity;
  EXPECT_EQ(o.err, "Open VISA\n" + open + idn +
                       ":DIAG:HW:HOST:FW:MAIN? = 1\n"
                       "Update sub app (" +
                       std::to_string(kSubAppImageSize) + " bytes) ......Done\n" + open + idn +
                       ":DIAG:HW:HOST:FW:MAIN? = 0\n"
                       "Update main app (" +
                       std::to_string(kMainAppImageSize) + " bytes) ......Done\n" + open + idn +
                       ":DIAG:HW:HOST:FW:MAIN? = 1\n");
  // Each close precedes the wait after it: 5000 ms after the sub image, 10000 ms after the main
  // image, and the manager closes last.
  EXPECT_EQ(script.transcript({Op::bufWrite, Op::close, Op::sleep}),
            "viBufWrite(11, subAppImage, " + std::to_string(kSubAppImageSize) +
                ") -> 0\n"
                "viClose(11) -> 0\n"
                "sleep 5000\n"
                "viBufWrite(12, mainAppImage, " +
                std::to_string(kMainAppImageSize) +
                ") -> 0\n"
                "viClose(12) -> 0\n"
                "sleep 10000\n"
                "viClose(13) -> 0\n"
                "viClose(1) -> 0\n");
  expectSessionsNeverOverlap(script);
  EXPECT_TRUE(script.openSessions().empty());
}

}  // namespace
}  // namespace benchfw
