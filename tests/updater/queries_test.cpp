/*
 * Drives isMainAppRunning, checkInstrumentError and readReply against the scripted VISA double. A
 * state query clears the device and sends "*CLS", then asks "*IDN?" and the main-app state. Each
 * command is followed by an error check, and the two queries are echoed to stderr. The tests pin
 * the exact transcript, where each echo stands when its query is sent, which replies count as
 * running or as no error, and how over-long and hostile replies are printed.
 */
#include "link/queries.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "link/status_check.h"

#include "dialogue.h"

namespace benchfw {
namespace {

using namespace testing;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr ViSession kVi = 3;

// Wraps the query in capture, so that its result, its thrown status and its stderr come back
// together.
Outcome askState() {
  return capture([] { return isMainAppRunning(kVi); });
}

// The transcript shows six whole messages: "*CLS", "*IDN?" and the state query, each followed by
// ":SYST:ERR?". Each message is answered by one "%#t" read.
TEST(IsMainAppRunning, HealthyDialogueByteForByte) {
  Script script;
  script.expect(stateQuery("1\n"));
  const Outcome o = askState();
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.thrown, VI_SUCCESS);
  EXPECT_EQ(o.err, "*IDN? = " + kIdentity + ":DIAG:HW:HOST:FW:MAIN? = 1\n");
  EXPECT_EQ(script.transcript(),
            "viClear(3) -> 0\n"
            "viPrintf(3) \"*CLS\\n\" -> 0\n"
            "viPrintf(3) \":SYST:ERR?\\n\" -> 0\n"
            "viScanf(3, \"%#t\") -> 0\n"
            "viPrintf(3) \"*IDN?\\n\" -> 0\n"
            "viScanf(3, \"%#t\") -> 0\n"
            "viPrintf(3) \":SYST:ERR?\\n\" -> 0\n"
            "viScanf(3, \"%#t\") -> 0\n"
            "viPrintf(3) \":DIAG:HW:HOST:FW:MAIN?\\n\" -> 0\n"
            "viScanf(3, \"%#t\") -> 0\n"
            "viPrintf(3) \":SYST:ERR?\\n\" -> 0\n"
            "viScanf(3, \"%#t\") -> 0\n");
  // Every command is a whole message, ended by END on its line feed.
  EXPECT_EQ(script.messages().size(), 6u);
  EXPECT_EQ(script.unterminated(kVi), "");
  // Each query's echo is out before the query is sent, so that a query that
  // hangs or fails is shown with what was being asked.
  auto stderrAtSending = [&](const std::string& query) {
    for (const Call& c : script.calls())
      if (c.op == Op::printf && c.text == query) return c.stderrAt;
    return -1L;
  };
  // "*IDN? = " is 8 characters, so stderr must hold exactly that prefix when "*IDN?" goes out. The
  // state query goes out when everything but its "1\n" reply has been written.
  EXPECT_EQ(stderrAtSending("*IDN?\n"), static_cast<long>(std::string("*IDN? = ").size()));
  EXPECT_EQ(stderrAtSending(":DIAG:HW:HOST:FW:MAIN?\n"),
            static_cast<long>(o.err.size() - std::string("1\n").size()));
}

// Only the exact reply "1\n" means running. A carriage return, a sign, a space, a second line
// feed, an embedded NUL or an empty reply all give 0, and none of them is thrown.
TEST(IsMainAppRunning, StateRepliesOtherThanExactlyOneAreFalse) {
  for (std::string state : std::vector<std::string>{"0\n", "1", "1\r\n", " 1\n", "+1\n", "1\n\n",
                                                    std::string("1\n\0", 3), "", "\n"}) {
    Script script;
    script.expect(stateQuery(state));
    const Outcome o = askState();
    EXPECT_EQ(o.result, 0) << printable(state);
    EXPECT_EQ(o.thrown, VI_SUCCESS);
  }
}

// The tags 79, 87 and 95 mark the three error checks in order. The first entry found ends the
// query, and the echoes printed before it are kept.
TEST(CheckInstrumentError, ErrorEntryAtEachTagIsReportedAndThrown) {
  const std::string entry = "-113,\"Undefined header\"\n";
  const std::string idnEcho = "*IDN? = " + kIdentity;
  struct Case {
    int tag;
    std::vector<Step> steps;
    std::string err;
  } cases[] = {
      {79, std::vector<Step>{call(Op::clear), call(Op::printf)} + errorCheck(entry),
       "(79) err=" + entry + "\n"},
      {87,
       std::vector<Step>{call(Op::clear), call(Op::printf)} + errorCheck() +
           std::vector<Step>{call(Op::printf), replies(kIdentity)} + errorCheck(entry),
       idnEcho + "(87) err=" + entry + "\n"},
      {95,
       std::vector<Step>{call(Op::clear), call(Op::printf)} + errorCheck() +
           std::vector<Step>{call(Op::printf), replies(kIdentity)} + errorCheck() +
           std::vector<Step>{call(Op::printf), replies("1\n")} + errorCheck(entry),
       idnEcho + ":DIAG:HW:HOST:FW:MAIN? = 1\n(95) err=" + entry + "\n"},
  };
  for (const Case& c : cases) {
    Script script;
    script.expect(c.steps);
    const Outcome o = askState();
    EXPECT_EQ(o.thrown, VI_ERROR_SYSTEM_ERROR) << c.tag;
    EXPECT_EQ(o.err, c.err);
  }
}

// Only "+0,\"No error\"\n" byte for byte passes. Every near miss is thrown, after a report that
// starts with "(42) err=".
TEST(CheckInstrumentError, NearMissesOfTheNoErrorEntryAreErrors) {
  for (std::string reply : std::vector<std::string>{
           "0,\"No error\"\n", "+0,\"No Error\"\n", "+0,\"No error\"\r\n", "+0,\"No error\"",
           " +0,\"No error\"\n", "+1,\"No error\"\n", "+0,\"No error\";detail\n",
           std::string("+0,\"No\0error\"\n", 15)}) {
    Script script;
    script.expect(errorCheck(reply));
    CaptureStderr();
    EXPECT_THROW(checkInstrumentError(kVi, 42), ViStatus) << printable(reply);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(err.rfind("(42) err=", 0), 0u) << err;
  }
}

// The reply appears verbatim, followed by a line feed, so the output ends in two line feeds.
TEST(CheckInstrumentError, ReplyIsPrintedAsTextNeverAsAFormat) {
  Script script;
  script.expect(errorCheck("-100,\"%s%n%x%%\"\n"));
  CaptureStderr();
  EXPECT_THROW(checkInstrumentError(kVi, 7), ViStatus);
  EXPECT_EQ(GetCapturedStderr(), "(7) err=-100,\"%s%n%x%%\"\n\n");
}

// The echo goes out before the read, so a read that times out leaves "*IDN? = " with no reply
// after it.
TEST(IsMainAppRunning, FailingReadLeavesTheEchoOpen) {
  Script script;
  script.expect(std::vector<Step>{call(Op::clear), call(Op::printf)} + errorCheck() +
                std::vector<Step>{call(Op::printf), fails(Op::scanf, VI_ERROR_TMO)});
  const Outcome o = askState();
  EXPECT_EQ(o.thrown, VI_ERROR_TMO);
  EXPECT_EQ(o.err, "*IDN? = ");
}

// The echo keeps the first 1023 of the 3000 characters. The state query that follows still reads
// its "1".
TEST(IsMainAppRunning, OverLongIdentityKeepsItsFirst1023Characters) {
  Script script;
  const std::string longIdentity(3000, 'A');
  script.expect(stateQuery("1\n", longIdentity + "\n"));
  const Outcome o = askState();
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.err, "*IDN? = " + std::string(1023, 'A') + ":DIAG:HW:HOST:FW:MAIN? = 1\n");
}

// The buffer is prefilled with 'x', so the string compare only passes if a NUL was placed at the
// returned count of 2.
TEST(ReadReply, TerminatesAtTheCountTheLibraryReports) {
  Script script;
  script.expect(replies("0\n"));
  ReplyBuffer buffer;
  std::memset(buffer, 'x', sizeof buffer);
  StatusCheck status;
  EXPECT_EQ(readReply(kVi, status, buffer), 2u);
  EXPECT_STREQ(buffer, "0\n");
}

}  // namespace
}  // namespace benchfw
