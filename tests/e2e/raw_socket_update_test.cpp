// The built benchfw updates benchfw-sim over a real loopback socket; each
// case checks benchfw's exit status and its whole standard error against
// what a user must see, nothing on standard output, and the images the
// simulated instrument stored. One ctest test per case (e2e.<case>, see
// CMakeLists.txt), so that they run in parallel: most of a case is the
// updater's own waits after each restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "expected_stderr.h"
#include "payload/images.h"
#include "programs.h"
#include "scratch_dir.h"

namespace benchfw::test {
namespace {

using namespace std::chrono_literals;

const std::string kInjected = "-310,\"System error\"";

class SimulatedInstrument;

// One benchfw run of a case: the exit status and the standard error it
// must end with, and what the instrument must have seen or stored by then
// (may be null).
struct Run {
  int status;
  std::string (*expected)(const Texts&);
  void (*after)(const SimulatedInstrument&) = nullptr;
};

struct Case {
  const char* name;
  std::vector<std::string> flags;  // benchfw-sim's, beyond the usual ones
  std::vector<Run> runs;
};

// The simulated instrument of one case, restarting in 1 s and keeping the
// images it stores.
class SimulatedInstrument {
 public:
  SimulatedInstrument(const std::string& dir, const std::vector<std::string>& flags) : dir_(dir) {
    std::vector<std::string> all = {"--port",        "0",     "--restart-time", "1",
                                    "--save-images", images()};
    all.insert(all.end(), flags.begin(), flags.end());
    std::filesystem::create_directory(images());
    sim_ = std::make_unique<Simulator>(dir, all);
  }
  Simulator& sim() { return *sim_; }
  std::string log() const { return sim_->log(); }
  std::string images() const { return dir_ + "/images"; }

  void expectStored(const char* app, const unsigned char* image, std::size_t size) const {
    EXPECT_EQ(readBytes(images() + "/" + app + ".bin"),
              std::vector<std::uint8_t>(image, image + size))
        << "the stored " << app << " image differs from the embedded one";
  }
  void expectNeverStored(const char* app) const {
    EXPECT_FALSE(std::filesystem::exists(images() + "/" + app + ".bin"))
        << "a " << app << " image was stored";
  }

 private:
  std::string dir_;
  std::unique_ptr<Simulator> sim_;
};

std::string fullUpdate(const Texts& t) { return t.fullUpdate(); }

// The main application keeps running after the restart into the sub one.
std::string phase2Mismatch(const Texts& t) {
  return kOpenVisa + t.phase(Texts::mainBefore(), "1") + t.subDone() +
         t.phase(Texts::mainBefore(), "1") + "Main app is running.  Sub app expected.\n";
}
std::string phase3Mismatch(const Texts& t) {
  return kOpenVisa + t.phase(Texts::mainBefore(), "1") + t.subDone() +
         t.phase(Texts::subAfter(), "0") + t.mainDone() + t.phase(Texts::subAfter(), "0") +
         "Sub app is running.  Main app expected.\n";
}
std::string updateFromSub(const Texts& t) { return t.updateFromSub(Texts::subBefore()); }
std::string error79(const Texts& t) {
  return kOpenVisa + t.open() + t.instrumentError(79, kInjected + "\n") + kVisaError;
}
std::string error87(const Texts& t) {
  return kOpenVisa + t.open() + t.identity(Texts::mainBefore()) +
         t.instrumentError(87, kInjected + "\n") + kVisaError;
}
std::string error95(const Texts& t) {
  return kOpenVisa + t.phase(Texts::mainBefore(), "1") + t.instrumentError(95, kInjected + "\n") +
         kVisaError;
}
std::string error131(const Texts& t) {
  return kOpenVisa + t.phase(Texts::mainBefore(), "1") + t.subStarted() +
         t.instrumentError(131, kInjected + "\n") + kVisaError;
}
std::string error148(const Texts& t) {
  return kOpenVisa + t.phase(Texts::mainBefore(), "1") + t.subDone() +
         t.phase(Texts::subAfter(), "0") + t.mainStarted() +
         t.instrumentError(148, kInjected + "\n") + kVisaError;
}
std::string dropInMainImage(const Texts& t) { return t.cutInMainImage(); }
// Run again, the updater finds the sub application and completes.
std::string afterDrop(const Texts& t) { return t.updateFromSub(Texts::subAfter()); }

const Case kCases[] = {
    {"update_from_main",
     {},
     {{0, fullUpdate,
       [](const SimulatedInstrument& i) {
         i.expectStored("main", mainAppImage, kMainAppImageSize);
         i.expectStored("sub", subAppImage, kSubAppImageSize);
         const std::string log = i.log();
         EXPECT_NE(log.find("restarting into sub"), std::string::npos);
         EXPECT_NE(log.find("restarting into main"), std::string::npos);
       }}}},
    {"update_from_sub",
     {"--app", "sub"},
     {{0, updateFromSub,
       [](const SimulatedInstrument& i) {
         i.expectStored("main", mainAppImage, kMainAppImageSize);
         i.expectNeverStored("sub");
       }}}},
    {"phase2_mismatch",
     {"--ignore-restart", "sub"},
     {{1, phase2Mismatch, [](const SimulatedInstrument& i) { i.expectNeverStored("main"); }}}},
    {"phase3_mismatch", {"--ignore-restart", "main"}, {{1, phase3Mismatch}}},
    {"error_79", {"--error-at", "1:" + kInjected}, {{1, error79}}},
    {"error_87", {"--error-at", "2:" + kInjected}, {{1, error87}}},
    {"error_95", {"--error-at", "3:" + kInjected}, {{1, error95}}},
    {"error_131", {"--error-at", "4:" + kInjected}, {{1, error131}}},
    {"error_148", {"--error-at", "8:" + kInjected}, {{1, error148}}},
    {"drop_in_main_image",
     {"--drop-download", "main:1000000"},
     {{1, dropInMainImage, [](const SimulatedInstrument& i) { i.expectNeverStored("main"); }},
      {0, afterDrop,
       [](const SimulatedInstrument& i) {
         i.expectStored("main", mainAppImage, kMainAppImageSize);
       }}}},
    // Longer than the updater's 5 s wait after the sub restart: phase 2's
    // opening is retried until the instrument is back.
    {"slow_restart", {"--restart-time", "7"}, {{0, fullUpdate}}},
    // The instrument takes its time before it answers *OPC? behind each
    // image: the updater waits for the answer, not for a fixed time.
    {"slow_completion", {"--opc-delay", "3"}, {{0, fullUpdate}}},
    // benchfw starts while the instrument still refuses connections.
    {"late_listener",
     {"--listen-delay", "3"},
     {{0, fullUpdate,
       [](const SimulatedInstrument& i) {
         EXPECT_NE(i.log().find("not answering for"), std::string::npos)
             << "the instrument did not start deaf";
       }}}},
    // The instrument on the IPv6 loopback: TCPIP0::[::1]::PORT::SOCKET.
    {"ipv6", {"--listen", "::1"}, {{0, fullUpdate}}},
};

class Update : public ::testing::TestWithParam<Case> {};

TEST_P(Update, Case) {
  const Case& c = GetParam();
  const ScratchDir scratch(std::string("e2e-") + c.name);
  SimulatedInstrument instrument(scratch.path(), c.flags);
  const std::string& resource = instrument.sim().resource();
  ASSERT_FALSE(resource.empty()) << "benchfw-sim did not start listening:\n"
                                 << instrument.sim().errors();
  const Texts texts{resource};
  for (std::size_t i = 0; i < c.runs.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i + 1));
    const UpdaterRun run = runUpdater(scratch.path(), resource, 280s);
    ASSERT_TRUE(run.status.has_value()) << "benchfw did not end; it wrote:\n" << run.err;
    EXPECT_EQ(*run.status, c.runs[i].status);
    EXPECT_EQ(run.err, c.runs[i].expected(texts));
    EXPECT_EQ(run.out, "") << "benchfw wrote to standard output";
    if (c.runs[i].after) c.runs[i].after(instrument);
  }
  if (HasFailure()) {
    const std::string log = instrument.log();
    ADD_FAILURE() << "benchfw-sim log (last part):\n"
                  << log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Raw, Update, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The simulator's own command line: help, version, refused flags, and the
// two stop signals.
TEST(Simulator, sim_command_line) {
  const ScratchDir scratch("e2e-sim_command_line");
  const std::string& dir = scratch.path();
  {
    ChildProcess help({BENCHFW_SIM_PATH, "--help"}, dir + "/help");
    EXPECT_EQ(help.wait(10s), 0);
    EXPECT_NE(readFile(dir + "/help").find("--drop-download"), std::string::npos)
        << "--help does not describe the flags";
  }
  {
    ChildProcess version({BENCHFW_SIM_PATH, "--version"}, dir + "/version.err",
                         dir + "/version.out");
    EXPECT_EQ(version.wait(10s), 0);
    EXPECT_EQ(readFile(dir + "/version.out").rfind("benchfw-sim ", 0), 0u);
    const std::string out = readFile(dir + "/version.out");
    EXPECT_TRUE(out.size() > 12 && out[12] >= '0' && out[12] <= '9') << out;
  }
  const std::vector<std::vector<std::string>> bad = {{"--port", "70000"},
                                                     {"--app", "both"},
                                                     {"--frobnicate"},
                                                     {"--reply", "*IDN"},
                                                     {"--restart-time"}};
  for (const auto& flags : bad) {
    std::vector<std::string> argv = {BENCHFW_SIM_PATH};
    argv.insert(argv.end(), flags.begin(), flags.end());
    ChildProcess refused(argv, dir + "/bad.err", dir + "/bad.out");
    EXPECT_EQ(refused.wait(10s), 2) << flags[0];
    EXPECT_FALSE(readFile(dir + "/bad.err").empty()) << flags[0] << ": no reason given";
  }
  for (const int signal : {SIGINT, SIGTERM}) {
    Simulator sim(dir, {"--port", "0", "--restart-time", "1"});
    ASSERT_FALSE(sim.resource().empty()) << sim.errors();
    ::kill(sim.process().pid(), signal);
    EXPECT_EQ(sim.process().wait(10s), 0) << "signal " << signal;
  }
}

}  // namespace
}  // namespace benchfw::test

// ctest names one case per test in a filter; a name that selects nothing
// is a fault of the list, not a pass.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (GTEST_FLAG_GET(list_tests)) return status;
  if (::testing::UnitTest::GetInstance()->test_to_run_count() == 0) return 1;
  return status;
}
