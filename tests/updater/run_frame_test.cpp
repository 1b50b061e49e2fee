/*
 * Tests runFrame, which checks the argument count, opens the resource manager and then the
 * instrument, and reports any failure with "\nVISA error\n". The tests check the usage line, what
 * is printed before the report, and which sessions are closed and in what order. The stderr
 * position at each close shows whether that close came before the report.
 */
#include "driver/run_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialogue.h"

namespace benchfw {
namespace {

using namespace testing;

Outcome run(std::vector<std::string> args) { return runEntry(runFrame, std::move(args)); }

// The usage line names args[0] as given, or "benchfw" when there are no arguments at all. An
// argument containing "%s%n" is never interpreted.
TEST(RunFrame, WrongArgumentCountShowsUsageOnly) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "usage : benchfw GPIB0::17::INSTR\n"},
      {{"./benchfw"}, "usage : ./benchfw GPIB0::17::INSTR\n"},
      {{"/opt/bin/benchfw", "a", "b"}, "usage : /opt/bin/benchfw GPIB0::17::INSTR\n"},
      {{"bf", "%s%n", "x", "y"}, "usage : bf GPIB0::17::INSTR\n"},
  };
  for (const Case& c : cases) {
    Script script;  // any VISA call would fail the test
    const Outcome o = run(c.args);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.err, c.err);
    EXPECT_TRUE(script.calls().empty());
  }
}

// With no resource manager session there is nothing to close, so the transcript holds no close.
TEST(RunFrame, ResourceManagerNotOpenedReportsWithoutClosing) {
  // A warning from viOpenDefaultRM is a failure like an error.
  for (ViStatus status : {VI_ERROR_SYSTEM_ERROR, VI_WARN_CONFIG_NLOADED}) {
    Script script;
    Step s = openRm();
    s.status = status;
    script.expect(s);
    const Outcome o = run({"benchfw", kResource});
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.err, "Open VISA\n\nVISA error\n");
    EXPECT_TRUE(script.transcript({Op::close}).empty());
  }
}

// The empty string is passed to viOpen as the resource. VI_ERROR_INV_RSRC_NAME cannot heal, so the
// open stops at once and only the resource manager is closed.
TEST(RunFrame, EmptyResourceIsOneArgument) {
  Script script;
  // Not a name: refused at once, without a retry.
  script.expect({openRm(), fails(Op::open, VI_ERROR_INV_RSRC_NAME), call(Op::close)});
  const Outcome o = run({"benchfw", ""});
  EXPECT_EQ(o.err, "Open VISA\nOpen Instrument()\n\nVISA error\n");
  EXPECT_EQ(o.result, 1);
}

// Session 5 is open, but its poll times out after the 120000 ms window. Only the resource manager
// is closed. The close happens when stderr holds exactly the progress lines, which is before the
// report.
TEST(RunFrame, FailureInsideOpenClosesOnlyTheResourceManagerBeforeReporting) {
  Script script;
  // The open succeeds but the instrument never answers: that session has
  // no closer of its own and goes with the resource manager session.
  Step silent = fails(Op::readStb, VI_ERROR_TMO);
  silent.takesMs = 120000;
  script.expect({openRm(), opens(5), call(Op::setAttribute), silent, sleeps(), call(Op::close)});
  const Outcome o = run({"benchfw", kResource});
  EXPECT_EQ(o.result, 1);
  const std::string before = std::string("Open VISA\nOpen Instrument(") + kResource + ")\n";
  EXPECT_EQ(o.err, before + "\nVISA error\n");
  const Call& close = script.calls().back();
  EXPECT_EQ(close.op, Op::close);
  EXPECT_EQ(close.session, kRm);
  EXPECT_EQ(close.stderrAt, static_cast<long>(before.size()));
}

// The instrument is open and the clear then fails. Session 5 is closed before session 1, and both
// closes come before the 12-character "\nVISA error\n".
TEST(RunFrame, FailureAfterTheCloserTookTheSessionClosesNewestFirst) {
  Script script;
  script.expect(std::vector<Step>{openRm()} + answeringOpen(5) +
                std::vector<Step>{fails(Op::clear, VI_ERROR_CONN_LOST)} + closes() + closes());
  const Outcome o = run({"benchfw", kResource});
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(script.transcript({Op::close}), "viClose(5) -> 0\nviClose(1) -> 0\n");
  EXPECT_EQ(o.err.substr(o.err.size() - 12), "\nVISA error\n");
  EXPECT_EQ(script.calls().back().stderrAt, static_cast<long>(o.err.size() - 12));
}

}  // namespace
}  // namespace benchfw
