// benchfw-probe's own code in this process, linked as the program is (the
// VISA functions wrapped by its seam): the build's image digests against
// the tests' SHA-256 (itself checked with the published example vectors), the escaping of an
// instrument's bytes, the plan and its duration, the verdict, the command line, the seam's refusals
// against a real simulator, and list's bound against several simulators at once.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "driver/update_plan.h"
#include "link/download.h"
#include "link/queries.h"
#include "link/status_check.h"
#include "payload/images.h"
#include "probe/escape.h"
#include "probe/listing.h"
#include "probe/report.h"
#include "probe/run.h"
#include "probe/visa_seam.h"
#include "programs.h"
#include "scratch_dir.h"
#include "sha256.h"
#include "silent_port.h"
#include "visa.h"

namespace benchfw::test {
namespace {

using namespace std::chrono_literals;
using probe::PlanStep;

// FIPS 180-4's examples as NIST publishes them, and the million 'a's.
TEST(Sha256, PublishedExampleVectors) {
  struct Vector {
    std::string message;
    const char* digest;
  };
  // The empty message exercises finish with nothing ever updated; the million-byte one sends many
  // whole blocks through update's direct path.
  const Vector vectors[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      // 56 bytes: the padding's length field needs a second block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Vector& v : vectors) {
    // Only the first 20 bytes and the size go into the trace, so a failure on the million-byte
    // message does not print it whole.
    SCOPED_TRACE(v.message.substr(0, 20) + " (" + std::to_string(v.message.size()) + " bytes)");
    EXPECT_EQ(toHex(sha256(v.message.data(), v.message.size())), v.digest);
    // The same message in pieces that straddle the 64-byte blocks.
    Sha256 pieces;
    std::size_t at = 0;
    // Piece sizes run 1, 4, 13, 40, 121, 164, 93, 80, 41, 124 and so on, all between 1 and 200, so
    // some only fill a partial block and others span whole blocks; take clamps the last piece to
    // what is left.
    for (std::size_t piece = 1; at < v.message.size(); piece = piece * 3 % 200 + 1) {
      const std::size_t take = std::min(piece, v.message.size() - at);
      pieces.update(v.message.data() + at, take);
      at += take;
    }
    EXPECT_EQ(toHex(pieces.finish()), v.digest);
  }
}

// The digests the build writes for the probe are those of the bytes benchfw
// sends, worked out here by the tests' own SHA-256.
TEST(Sha256, TheBuildsDigestsAreTheEmbeddedImagesOwn) {
  // Each image is hashed over exactly the size its descriptor gives and compared with the hex text
  // stored beside it.
  EXPECT_EQ(toHex(sha256(mainAppImage, kMainAppFirmware.size)), kMainAppFirmware.sha256);
  EXPECT_EQ(toHex(sha256(subAppImage, kSubAppFirmware.size)), kSubAppFirmware.sha256);
}

TEST(Escape, InstrumentBytesStayOnOneLineAndValidJson) {
  struct Case {
    std::string bytes;
    const char* text;
    const char* json;
  };
  const Case cases[] = {
      {"BENCHLAB,BL-7000\n", "BENCHLAB,BL-7000\\n", "\"BENCHLAB,BL-7000\\n\""},
      {"1\r\n", "1\\r\\n", "\"1\\r\\n\""},
      {std::string("a\0b", 3), "a\\x00b", "\"a\\u0000b\""},
      {"\x1b[2J%s%n\"\\", "\\x1b[2J%s%n\\\"\\\\", "\"\\u001b[2J%s%n\\\"\\\\\""},
      {"\xff\x80\x7f\t", "\\xff\\x80\\x7f\\t", "\"\\u00ff\\u0080\\u007f\\t\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(probe::escapeBytes(c.bytes), c.text);
    EXPECT_EQ(probe::jsonString(c.bytes), c.json);
  }
  // Past the limit, 64 characters are kept and "..." is appended; a short result, here the escaped
  // line feed, gets no marker.
  EXPECT_EQ(probe::escapeBytesElided(std::string(100, 'x'), 64), std::string(64, 'x') + "...");
  EXPECT_EQ(probe::escapeBytesElided("\n", 64), "\\n");
}

TEST(Verdict, ApplicationFromTheStateReplyExactly) {
  struct Case {
    std::string reply;
    probe::Application app;
  };
  // Only the exact replies "1\n" and "0\n" map to an application; a carriage return, a missing
  // line feed, a sign or an empty reply all give unknown.
  const Case cases[] = {{"1\n", probe::Application::main},      {"0\n", probe::Application::sub},
                        {"1\r\n", probe::Application::unknown}, {"1", probe::Application::unknown},
                        {"+1\n", probe::Application::unknown},  {"", probe::Application::unknown}};
  for (const Case& c : cases)
    EXPECT_EQ(probe::applicationOf(c.reply), c.app) << probe::escapeBytes(c.reply);
}

std::vector<PlanStep::Action> actionsOf(const std::vector<PlanStep>& plan) {
  std::vector<PlanStep::Action> actions;
  for (const PlanStep& step : plan) actions.push_back(step.action);
  return actions;
}

TEST(Plan, FollowsTheUpdatersPhasesAndWaits) {
  using A = PlanStep::Action;
  // From main, the plan sends the sub image, restarts into sub, waits, then does the same for main
  // and checks: seven steps. From sub, only the main half and the check remain.
  const std::vector<PlanStep> fromMain = probe::updatePlan(true);
  EXPECT_EQ(actionsOf(fromMain), (std::vector<A>{A::sendImage, A::restart, A::wait, A::sendImage,
                                                 A::restart, A::wait, A::check}));
  // Images are compared by address, so a step points at the payload descriptor objects themselves.
  EXPECT_EQ(fromMain[0].image, &kSubAppFirmware);
  EXPECT_STREQ(fromMain[1].app, "sub");
  EXPECT_EQ(fromMain[2].waitMs, kSubRestartWaitMs);
  EXPECT_EQ(fromMain[3].image, &kMainAppFirmware);
  EXPECT_STREQ(fromMain[4].app, "main");
  EXPECT_EQ(fromMain[5].waitMs, kMainRestartWaitMs);

  const std::vector<PlanStep> fromSub = probe::updatePlan(false);
  EXPECT_EQ(actionsOf(fromSub), (std::vector<A>{A::sendImage, A::restart, A::wait, A::check}));
  EXPECT_EQ(fromSub[0].image, &kMainAppFirmware);
  EXPECT_EQ(fromSub[2].waitMs, kMainRestartWaitMs);
}

TEST(Plan, DurationAtTheLinesRate) {
  probe::Examination serial;
  serial.interfaceType = VI_INTF_ASRL;
  // 115200 over 10 gives the 11520 bytes per second checked below; assumed is false because the
  // line's settings are known.
  serial.serialLine = probe::SerialLine{115200, 10};
  const auto rate = probe::transferRate(serial);
  ASSERT_TRUE(rate);
  EXPECT_FALSE(rate->assumed);
  EXPECT_DOUBLE_EQ(rate->bytesPerSecond, 11520);

  // The third argument is milliseconds per round trip, as the formula on seconds shows: waits,
  // plus bytes over the rate, plus round trips at 2 ms each.
  const auto d = probe::estimateDuration(probe::updatePlan(true), *rate, 2.0);
  const std::uint64_t bytes =
      downloadMessageBytes(kSubAppFirmware) + downloadMessageBytes(kMainAppFirmware);
  EXPECT_EQ(d.transferBytes, bytes);
  // Each image behind its command, " #9", nine digits, and a line feed.
  EXPECT_EQ(bytes, std::uint64_t{kSubAppImageSize} + kMainAppImageSize + 2 * (3 + 9 + 1) + 24 + 25);
  // 15000 covers both restart waits; the sub-only plan's 10000 below is the main wait alone, which
  // leaves 5000 for the sub wait.
  EXPECT_EQ(d.waitMs, 15000u);
  EXPECT_DOUBLE_EQ(d.seconds, 15 + bytes / 11520.0 + d.roundTrips * 2.0 / 1000);
  // From the sub application: half the waits, the main image only.
  const auto half = probe::estimateDuration(probe::updatePlan(false), *rate, 2.0);
  EXPECT_EQ(half.waitMs, 10000u);
  EXPECT_EQ(half.transferBytes, downloadMessageBytes(kMainAppFirmware));
  EXPECT_LT(half.roundTrips, d.roundTrips);
}

TEST(Verdict, DecidedAsTheUpdaterDecides) {
  struct Case {
    const char* name;
    std::string resource;
    bool rehearsal;
    std::optional<std::string> state;
    bool failed;
    bool updatable;
    std::size_t planSteps;  // 0: no plan
  };
  const std::string local = "TCPIP0::127.0.0.1::5025::SOCKET";
  const std::string remote = "TCPIP0::192.168.0.20::5025::SOCKET";
  // A loopback resource passes in rehearsal, while the remote address and the bare name bench7 are
  // refused there; without rehearsal the remote address is taken. An unknown state still yields
  // the four-step plan, but with reasons.
  const Case cases[] = {
      {"main", local, true, "1\n", false, true, 7},
      {"sub", local, true, "0\n", false, true, 4},
      {"rehearsal refuses", remote, true, "1\n", false, false, 0},
      {"release takes any", remote, false, "1\n", false, true, 7},
      {"alias refused", "bench7", true, "1\n", false, false, 0},
      {"unknown state taken for sub", local, true, "1\r\n", false, false, 4},
      {"no answer", local, true, std::nullopt, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe::Examination found;
    found.resource = c.resource;
    found.interfaceType = VI_INTF_TCPIP;
    found.identity = "X\n";
    found.roundTripMs = 1;
    found.stateReply = c.state;
    if (c.failed) found.failure = probe::Failure{"open", VI_ERROR_RSRC_NFOUND, "not there"};
    const probe::Report report = probe::judge(found, c.rehearsal);
    // Updatable means judge gave no reasons, and a duration exists exactly when a plan does.
    EXPECT_EQ(report.reasons.empty(), c.updatable);
    EXPECT_EQ(report.plan ? report.plan->size() : 0u, c.planSteps);
    EXPECT_EQ(report.duration.has_value(), c.planSteps > 0);
  }
}

TEST(CommandLine, UsageErrorsAndCommands) {
  struct Case {
    std::vector<std::string> args;
    bool valid;
    probe::CommandLine::Mode mode;
    const char* target;
  };
  using M = probe::CommandLine::Mode;
  // Rejected: no target, two targets, --verbose, list with two patterns or an empty one. Options
  // may come before or after, a list pattern becomes the target, and --help wins over a target.
  const Case cases[] = {
      {{}, false, M::examine, ""},
      {{"A::INSTR", "B::INSTR"}, false, M::examine, ""},
      {{"--verbose", "A::INSTR"}, false, M::examine, ""},
      {{"list", "a", "b"}, false, M::list, ""},
      {{"list", ""}, false, M::list, ""},
      {{"A::INSTR", "--json"}, true, M::examine, "A::INSTR"},
      {{"--trace", "list"}, true, M::list, ""},
      {{"list", "USB?*"}, true, M::list, "USB?*"},
      {{"A::INSTR", "--help"}, true, M::help, ""},
  };
  for (const Case& c : cases) {
    // argv[0] is the program name, as on a real command line; the casts fit the char** that
    // parseCommandLine takes.
    std::vector<char*> argv = {const_cast<char*>("benchfw-probe")};
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    std::string error;
    const auto command = probe::parseCommandLine(static_cast<int>(argv.size()), argv.data(), error);
    ASSERT_EQ(command.has_value(), c.valid) << error;
    if (!command) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(command->mode, c.mode);
    if (c.mode != M::help) {
      EXPECT_EQ(command->target, c.target);
    }
  }
}

// The seam stands between the updater's code and the library: what would
// change the instrument never reaches it, whoever calls.
TEST(Seam, RefusesWhatWouldChangeTheInstrument) {
  ScratchDir dir("probe-seam");
  // Port 0 lets the simulator take a free port; an empty resource means it did not start, and
  // errors() says why.
  Simulator sim(dir.path(), {"--port", "0"});
  ASSERT_FALSE(sim.resource().empty()) << sim.errors();
  ViSession rm = VI_NULL, vi = VI_NULL;
  ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
  SessionCloser rmCloser(rm);
  ASSERT_EQ(viOpen(rm, sim.resource().c_str(), VI_NO_LOCK, 2000, &vi), VI_SUCCESS);

  // A dedicated VISA call and a formatted write of a changing command are refused alike, with
  // VI_ERROR_NSUP_OPER.
  EXPECT_EQ(viClear(vi), VI_ERROR_NSUP_OPER);
  ViUInt16 stb = 0;
  EXPECT_EQ(viReadSTB(vi, &stb), VI_ERROR_NSUP_OPER);
  EXPECT_EQ(viPrintf(vi, "*CLS\n"), VI_ERROR_NSUP_OPER);
  EXPECT_EQ(viPrintf(vi, "%s\n", kCmdRebootSub), VI_ERROR_NSUP_OPER);
  // checkInstrumentError reports by throwing the ViStatus, so reaching ADD_FAILURE means it
  // returned normally.
  try {
    checkInstrumentError(vi, kCheckTagClear);
    ADD_FAILURE() << "the error queue was read";
  } catch (ViStatus status) {
    EXPECT_EQ(status, VI_ERROR_NSUP_OPER);
  }
  // What the probe asks goes through.
  StatusCheck status;
  ReplyBuffer reply;
  EXPECT_GT(queryIdentity(vi, status, reply), 0u);
  // 2 matches the length of the two-byte replies that applicationOf accepts, such as "1\n".
  EXPECT_EQ(queryState(vi, status, reply), 2u);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);

  // The simulator's own log shows that the refusals happened before anything reached the
  // instrument, not only that a status came back.
  const std::string log = sim.log();
  for (const char* never : {"*CLS", "SYST:ERR", "REB", "clear"})
    EXPECT_EQ(log.find(never), std::string::npos) << never << " reached the instrument:\n" << log;
}

// Every instrument is asked at once: instruments that each take most of
// the bound to answer, and one that never lets a connection in, take
// about one bound together, not the sum.
TEST(List, AsksEveryInstrumentAtOnceWithinOneBound) {
  constexpr int kSlowInstruments = 4;
  // Each simulator delays *IDN? by 1.2 s, under the 2 s bound; asked in turn, they and the silent
  // port would need about 6.8 s, against the 4.5 s allowed.
  constexpr auto kBound = 2000ms;
  std::vector<std::unique_ptr<ScratchDir>> dirs;
  std::vector<std::unique_ptr<Simulator>> sims;
  std::vector<std::string> names;
  for (int i = 0; i < kSlowInstruments; ++i) {
    // unique_ptr keeps each object at a fixed address as the vectors grow; sims, declared after
    // dirs, is destroyed before them.
    dirs.push_back(std::make_unique<ScratchDir>("probe-list"));
    sims.push_back(std::make_unique<Simulator>(
        dirs.back()->path(),
        std::vector<std::string>{"--port", "0", "--delay-reply", "*IDN?=1.2"}));
    names.push_back(sims.back()->resource());
    ASSERT_FALSE(names.back().empty()) << sims.back()->errors();
  }
  const SilentPort silent;
  ASSERT_NE(silent.port(), 0);
  // The silent port is placed last, so rows.back() is its row.
  names.push_back("TCPIP0::127.0.0.1::" + std::to_string(silent.port()) + "::SOCKET");

  ViSession rm = VI_NULL;
  ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
  SessionCloser rmCloser(rm);
  const auto start = std::chrono::steady_clock::now();
  const probe::Identities found = probe::identifyAll(rm, names, kBound);
  const auto took = std::chrono::steady_clock::now() - start;
  // One after another they would take 4 x 1.2 s and the whole bound.
  EXPECT_LT(took, 4500ms);

  ASSERT_EQ(found.rows.size(), names.size());
  for (int i = 0; i < kSlowInstruments; ++i) {
    // Rows come back in the order of names; rfind at 0 is a prefix test, and value_or("") turns a
    // missing identity into a failed comparison.
    EXPECT_EQ(found.rows[i].resource, names[i]);
    EXPECT_EQ(found.rows[i].identity.value_or("").rfind("BENCHLAB,", 0), 0u);
  }
  const probe::Examination& quiet = found.rows.back();
  EXPECT_FALSE(quiet.identity);
  ASSERT_TRUE(quiet.failure);
  // The silent port's row has no identity and a failure at step "bound", and allReturned reports
  // that not every query came back.
  EXPECT_FALSE(found.allReturned);
  EXPECT_EQ(quiet.failure->step, "bound");
  // Exactly one *IDN? per simulator shows that asking them all at once adds no retries.
  for (const auto& sim : sims) EXPECT_EQ(occurrences(sim->log(), "<- \"*IDN?\""), 1u);
}

}  // namespace
}  // namespace benchfw::test
