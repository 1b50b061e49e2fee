/*
 * Checks that StatusCheck returns VI_SUCCESS unchanged and throws any other status as the bare
 * ViStatus. It also checks that SessionCloser calls viClose exactly once on leaving its scope,
 * whether that close fails or a thrown status is unwinding the scope.
 */
#include "link/status_check.h"

#include <gtest/gtest.h>

#include "dialogue.h"

namespace benchfw {
namespace {

using testing::Op;
using testing::Script;

TEST(StatusCheck, PassesOnlySuccess) { EXPECT_EQ(StatusCheck().check(VI_SUCCESS), VI_SUCCESS); }

TEST(StatusCheck, ThrowsEveryOtherStatusUnchanged) {
  // Completion codes and warnings are failures too: the updater trusts only
  // a plain success.
  for (ViStatus status :
       {VI_SUCCESS_MAX_CNT, VI_WARN_CONFIG_NLOADED, VI_ERROR_TMO, VI_ERROR_SYSTEM_ERROR}) {
    // Each status must leave check as an exception carrying the same value; reaching ADD_FAILURE
    // means check returned instead.
    try {
      StatusCheck().check(status);
      ADD_FAILURE() << "not thrown: " << status;
    } catch (ViStatus thrown) {
      EXPECT_EQ(thrown, status);
    }
  }
}

TEST(SessionCloser, ClosesOnceWhateverTheLibraryAnswers) {
  Script script;
  script.expect({testing::opens(7), testing::fails(Op::close, VI_ERROR_CLOSING_FAILED)});
  ViSession vi = VI_NULL;
  ASSERT_EQ(viOpen(testing::kRm, "x", 0, 0, &vi), VI_SUCCESS);
  { SessionCloser closer(vi); }
  EXPECT_EQ(script.transcript({Op::close}), "viClose(7) -> -1073807338\n");
}

TEST(SessionCloser, ClosesWhileAStatusUnwinds) {
  Script script;
  script.expect({testing::opens(7), testing::call(Op::close)});
  ViSession vi = VI_NULL;
  ASSERT_EQ(viOpen(testing::kRm, "x", 0, 0, &vi), VI_SUCCESS);
  EXPECT_THROW(
      {
        SessionCloser closer(vi);
        StatusCheck().check(VI_ERROR_IO);
      },
      ViStatus);
  // The close ran during unwinding, before EXPECT_THROW caught the status, so no session is left
  // open.
  EXPECT_TRUE(script.openSessions().empty());
}

}  // namespace
}  // namespace benchfw
