// The built benchfw-probe against benchfw-sim: the report and the plan for
// an instrument in the main and in the sub application over each transport
// the simulator serves (one table), its JSON held to the documented fields
// by check_json.py, and the simulator's log holding only the two queries
// the probe may send; then the reports that say no, hostile replies, the
// trace, the command line, and USB and GPIB through the stand-in libraries.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "payload/images.h"
#include "programs.h"
#include "refusing_port.h"
#include "scratch_dir.h"

namespace benchfw::test {
namespace {

using namespace std::chrono_literals;

struct ProbeRun {
  int status;
  std::string out;
  std::string err;
};

// Runs the built probe with `args` after its path, sending its standard output and error to
// probe.out and probe.err in `dir`, then reads both files back. A probe still running after 60 s
// is stopped, and whatever status stop gives becomes the run's status, so the caller always gets a
// value.
ProbeRun runProbe(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {BENCHFW_PROBE_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess probe(argv, dir + "/probe.err", dir + "/probe.out");
  std::optional<int> status = probe.wait(60s);
  if (!status) status = probe.stop();
  return {*status, readFile(dir + "/probe.out"), readFile(dir + "/probe.err")};
}

// check_json.py's verdict on `json`: empty when it has exactly the
// documented fields with their types.
std::string jsonProblems(const std::string& dir, const char* kind, const std::string& json) {
  {
    // The JSON is written to a file first because check_json.py takes a path; the file is closed
    // before the checker starts, so the checker sees every byte.
    std::FILE* f = std::fopen((dir + "/probe.json").c_str(), "w");
    std::fwrite(json.data(), 1, json.size(), f);
    std::fclose(f);
  }
  ChildProcess check({"/usr/bin/python3", CHECK_JSON, kind, dir + "/probe.json"},
                     dir + "/check.err", dir + "/check.out");
  const std::optional<int> status = check.wait(30s);
  // The comparison with an optional treats a checker that never finished the same as one that
  // exited non-zero: both return its output as the problem.
  if (status == 0) return "";
  return "check_json.py: " + readFile(dir + "/check.out") + readFile(dir + "/check.err");
}

// What the instrument was asked, from the simulator's log ("<- \"...\"").
std::vector<std::string> messagesReceived(const std::string& log) {
  std::vector<std::string> messages;
  // Each match begins at the `<` of `<- "`, and the next search starts one byte later. For the log
  // line `<- "*IDN?"` the text after the four-byte marker is `*IDN?"`; dropping the closing quote
  // leaves `*IDN?`. On a last line with no line feed, `end` is npos, and substr stops at the end
  // of the log.
  for (std::size_t at = log.find("<- \""); at != std::string::npos;
       at = log.find("<- \"", at + 1)) {
    const std::size_t end = log.find('\n', at);
    std::string text = log.substr(at + 4, end - at - 4);
    if (!text.empty() && text.back() == '"') text.pop_back();
    messages.push_back(text);
  }
  return messages;
}

void expectOnlyReadOnlyQueries(const std::string& log) {
  const std::vector<std::string> messages = messagesReceived(log);
  // An empty list would pass the loop below without checking anything, so a log with no messages
  // fails here instead.
  EXPECT_FALSE(messages.empty()) << log;
  for (const std::string& m : messages)
    EXPECT_TRUE(m == "*IDN?" || m == ":DIAG:HW:HOST:FW:MAIN?") << "the instrument got " << m;
  // Any mention of "clear" in the log counts: the probe must never clear the device.
  EXPECT_EQ(log.find("clear"), std::string::npos) << "a device clear reached the instrument:\n"
                                                  << log;
}

// One way to reach the simulator: the flags that start it, how to get the resource string from the
// running simulator, and the interface name the JSON report must show for it.
struct Transport {
  const char* name;
  std::vector<std::string> flags;
  const std::string& (*resource)(Simulator&);
  const char* interface;
};

const std::string& rawSocket(Simulator& sim) { return sim.resource(); }
const std::string& hislip(Simulator& sim) { return sim.hislipResource(); }
const std::string& serial(Simulator& sim) { return sim.serialResource(); }
const std::string& vxi11(Simulator&) {
  static const std::string kResource = "TCPIP0::127.0.0.1::inst0::INSTR";
  static const std::string kNone;
  // VXI-11 is reached through the RPC portmapper on port 111. When nothing listens there within 10
  // s, the empty string is returned, and the test's empty-resource assertion stops the case.
  return waitForPort(111, 10s) ? kResource : kNone;
}

const Transport kRawSocket{"raw_socket", {"--port", "0"}, rawSocket, "TCPIP"};
const Transport kTransports[] = {
    kRawSocket,
    {"hislip", {"--port", "0", "--hislip", "--hislip-port", "0"}, hislip, "TCPIP"},
    {"serial", {"--port", "0", "--serial"}, serial, "ASRL"},
};

struct Row {
  Transport transport;
  bool mainRunning;
  friend void PrintTo(const Row& r, std::ostream* os) {
    *os << r.transport.name << (r.mainRunning ? "_main" : "_sub");
  }
};

std::vector<Row> rowsFor(const std::vector<Transport>& transports) {
  std::vector<Row> rows;
  // Each transport gives two rows, main then sub, so the three transports in the table give six
  // cases and VXI-11 gives two.
  for (const Transport& t : transports)
    for (const bool main : {true, false}) rows.push_back({t, main});
  return rows;
}

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  return std::string(info.param.transport.name) + (info.param.mainRunning ? "_main" : "_sub");
}

class ProbeReport : public ::testing::TestWithParam<Row> {
 protected:
  const ScratchDir scratch_{"probe"};
  // Must stay declared after scratch_: members are initialised in declaration order, and dir_
  // reads the scratch directory's path.
  const std::string dir_ = scratch_.path();
};

std::size_t count(const std::string& text, const std::string& piece) {
  return occurrences(text, piece);
}

TEST_P(ProbeReport, ShowsTheApplicationAndThePlanAndChangesNothing) {
  const Row& row = GetParam();
  std::vector<std::string> flags = row.transport.flags;
  // Starts the simulator in the sub application instead of the main one.
  if (!row.mainRunning) flags.insert(flags.end(), {"--app", "sub"});
  Simulator sim(dir_, flags);
  const std::string resource = row.transport.resource(sim);
  ASSERT_FALSE(resource.empty()) << sim.errors();

  const ProbeRun json = runProbe(dir_, {"--json", resource});
  EXPECT_EQ(json.status, 0) << json.out << json.err;
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(jsonProblems(dir_, "report", json.out), "") << json.out;
  const std::string app = row.mainRunning ? "main" : "sub";
  EXPECT_EQ(count(json.out, "\"application\": \"" + app + "\""), 1u) << json.out;
  EXPECT_EQ(count(json.out, "\"interface\": \"" + std::string(row.transport.interface) + "\""), 1u);
  // With main running the plan sends two images, sub then main; with sub running it sends only the
  // main image. Only the first case has the 5000 ms wait, and both have one 10000 ms wait.
  EXPECT_EQ(count(json.out, "\"action\": \"send_image\""), row.mainRunning ? 2u : 1u);
  const std::string wait = "\"action\": \"wait\", \"app\": null, \"bytes\": null, \"wait_ms\": ";
  EXPECT_EQ(count(json.out, wait + "5000}"), row.mainRunning ? 1u : 0u);
  EXPECT_EQ(count(json.out, wait + "10000}"), 1u);
  EXPECT_EQ(count(json.out, "\"updatable\": true"), 1u);
  // Only the serial row, whose interface is ASRL, must show "rate_assumed": false, once; the other
  // rows must show it nowhere.
  EXPECT_EQ(count(json.out, "\"rate_assumed\": false"),
            std::string(row.transport.interface) == "ASRL" ? 1u : 0u);

  const ProbeRun text = runProbe(dir_, {resource});
  EXPECT_EQ(text.status, 0) << text.out << text.err;
  EXPECT_NE(text.out.find("Running    the " + app + " application (:DIAG:HW:HOST:FW:MAIN? = " +
                          (row.mainRunning ? "1)" : "0)")),
            std::string::npos)
      << text.out;
  // The first image in the plan is the one for the application that is not running, so with main
  // running it is the sub image and its size.
  const std::string firstImage = row.mainRunning ? "sub" : "main";
  const unsigned firstSize = row.mainRunning ? kSubAppImageSize : kMainAppImageSize;
  EXPECT_NE(text.out.find("1. send the " + firstImage + " image (" + std::to_string(firstSize) +
                          " bytes)"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("Verdict    benchfw can update it now\n"), std::string::npos);

  expectOnlyReadOnlyQueries(sim.log());
  // Two identity queries in all: the JSON run above and the text run each send one.
  EXPECT_EQ(count(sim.log(), "<- \"*IDN?\""), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Transports, ProbeReport,
    ::testing::ValuesIn(rowsFor({std::begin(kTransports), std::end(kTransports)})), rowName);
INSTANTIATE_TEST_SUITE_P(Vxi11, ProbeReport,
                         ::testing::ValuesIn(rowsFor({{"vxi11", {"--vxi11"}, vxi11, "TCPIP"}})),
                         rowName);

class Probe : public ::testing::Test {
 protected:
  const ScratchDir scratch_{"probe"};
  const std::string dir_ = scratch_.path();
};

// The updater takes every reply but "1\n" for the sub application; the
// probe says so, and that benchfw would then send the main image.
TEST_F(Probe, UnknownStateReplyIsNoGo) {
  // The simulator answers the state query with "1\r"; the updater accepts only "1\n" as the sub
  // application, so the probe must report the application as unknown.
  Simulator sim(dir_, {"--port", "0", "--reply", ":DIAG:HW:HOST:FW:MAIN?=1\\r"});
  ASSERT_FALSE(sim.resource().empty()) << sim.errors();
  const ProbeRun run = runProbe(dir_, {"--json", sim.resource()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(jsonProblems(dir_, "report", run.out), "");
  EXPECT_EQ(count(run.out, "\"state_reply\": \"1\\r\\n\""), 1u) << run.out;
  EXPECT_EQ(count(run.out, "\"application\": \"unknown\""), 1u);
  EXPECT_EQ(count(run.out, "\"action\": \"send_image\", \"app\": \"main\""), 1u);
  EXPECT_EQ(count(run.out, "\"action\": \"send_image\""), 1u);
  EXPECT_EQ(count(run.out, "\"updatable\": false"), 1u);
  EXPECT_EQ(count(run.out, "neither"), 1u);
}

TEST_F(Probe, NoAnswerIsNoGoWithWhy) {
  // Nothing answers on this port, so opening the socket fails and the report stops at the open
  // step, with no plan and no identity.
  const RefusingPort refusing;
  const std::string resource = "TCPIP0::127.0.0.1::" + std::to_string(refusing.port()) + "::SOCKET";
  const ProbeRun json = runProbe(dir_, {"--json", resource});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(jsonProblems(dir_, "report", json.out), "") << json.out;
  EXPECT_EQ(count(json.out, "\"step\": \"open\""), 1u) << json.out;
  EXPECT_EQ(count(json.out, "\"plan\": null"), 1u);
  EXPECT_EQ(count(json.out, "\"identity\": null"), 1u);

  const ProbeRun text = runProbe(dir_, {resource});
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.out.find("- the instrument could not be opened: VI_ERROR_RSRC_NFOUND"),
            std::string::npos)
      << text.out;
}

// A name that does not parse is a report that says so, not a usage error.
TEST_F(Probe, ResourceThatDoesNotParse) {
  // The name has no port after its last colon. It must give exit status 1 and a report on standard
  // output, not the usage error's status 2.
  const ProbeRun run = runProbe(dir_, {"TCPIP0::nohost:"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("- the resource string does not parse: VI_ERROR_INV_RSRC_NAME"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("usage"), std::string::npos);
}

TEST_F(Probe, UsageErrorsAndHelp) {
  // Each of these is a usage error: no resource, two resources, "--verbose", which the usage line
  // does not offer, and list with two expressions. Each must exit 2 with nothing on standard
  // output. rfind with position 0 checks that standard error begins with the program's prefix.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"A::INSTR", "B::INSTR"}, {"--verbose", "A::INSTR"}, {"list", "a", "b"}}) {
    const ProbeRun run = runProbe(dir_, args);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("benchfw-probe: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("usage: benchfw-probe [--json] [--trace] RESOURCE\n"),
              std::string::npos);
  }
  // A list expression that does not parse is also status 2, and it names the VISA error rather
  // than showing the usage.
  const ProbeRun badExpression = runProbe(dir_, {"list", "(("});
  EXPECT_EQ(badExpression.status, 2);
  EXPECT_NE(badExpression.err.find("VI_ERROR_INV_EXPR"), std::string::npos) << badExpression.err;

  const ProbeRun help = runProbe(dir_, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: benchfw-probe", 0), 0u);
  EXPECT_EQ(help.err, "");
}

// An identity full of control characters and far too long: the report,
// the JSON and the trace show it escaped, and the trace elides it.
TEST_F(Probe, HostileIdentityIsShownEscapedAndTraced) {
  // The identity is 307 bytes: seven leading bytes (A, ESC, "[2J", BEL, %) and then 300 n's. That
  // makes the trace's 64 shown bytes the seven leading bytes followed by 57 n's.
  Simulator sim(dir_, {"--port", "0", "--reply", "*IDN?=A\\x1b[2J\\x07%n\\{300}"});
  ASSERT_FALSE(sim.resource().empty()) << sim.errors();
  const ProbeRun text = runProbe(dir_, {"--trace", sim.resource()});
  EXPECT_EQ(text.status, 0) << text.out << text.err;
  for (const std::string& output : {text.out, text.err}) {
    EXPECT_EQ(output.find('\x1b'), std::string::npos);
    EXPECT_EQ(output.find('\x07'), std::string::npos);
  }
  // Control bytes are shown as \x escapes, and "%n" appears as plain text in the report.
  EXPECT_NE(text.out.find("Identity   A\\x1b[2J\\x07%nnnn"), std::string::npos) << text.out;
  // 307 bytes and the line feed; 64 of them shown.
  EXPECT_NE(
      text.err.find("  read 308 bytes \"A\\x1b[2J\\x07%" + std::string(64 - 7, 'n') + "...\""),
      std::string::npos)
      << text.err;

  const ProbeRun json = runProbe(dir_, {"--json", sim.resource()});
  EXPECT_EQ(jsonProblems(dir_, "report", json.out), "");
  EXPECT_NE(json.out.find("\"identity\": \"A\\u001b[2J\\u0007%nnn"), std::string::npos);
}

TEST_F(Probe, TraceShowsEveryVisaCallAndItsBytes) {
  Simulator sim(dir_, {"--port", "0"});
  ASSERT_FALSE(sim.resource().empty()) << sim.errors();
  const ProbeRun quiet = runProbe(dir_, {sim.resource()});
  EXPECT_EQ(quiet.err, "") << "without --trace nothing goes to standard error";

  const ProbeRun run = runProbe(dir_, {"--trace", sim.resource()});
  EXPECT_EQ(run.status, 0);
  const std::string& t = run.err;
  // Sessions are numbered in the order they open: 1 is the resource manager and 2 the instrument.
  // The query written is 22 characters plus the line feed, which makes the 23 bytes expected
  // below.
  const std::string ok = " = 0x00000000 VI_SUCCESS: ";
  for (const std::string& piece :
       {"] viOpenDefaultRM() -> 1" + ok,
        "] viOpen(1, \"" + sim.resource() + "\", VI_EXCLUSIVE_LOCK, 2000) -> 2" + ok,
        "] viSetAttribute(2, VI_ATTR_TMO_VALUE, 2000)" + ok, "] viPrintf(2, \"*IDN?\\n\")" + ok,
        std::string("   wrote 6 bytes \"*IDN?\\n\"\n"), "] viScanf(2, \"%#t\")" + ok,
        std::string("   read 37 bytes \"BENCHLAB,BL-7000,SN000123,MAIN "),
        std::string("   wrote 23 bytes \":DIAG:HW:HOST:FW:MAIN?\\n\"\n"),
        std::string("   read 2 bytes \"1\\n\"\n"), "] viClose(2)" + ok})
    EXPECT_NE(t.find(piece), std::string::npos) << piece << "\nnot in:\n" << t;
  // Each call line: "trace <ms> ms [<thread>] <call> = <status> (<ms> ms)".
  EXPECT_EQ(t.rfind("trace ", 0), 0u);
  EXPECT_NE(t.find(" ms) \n"), 0u);
}

// An environment variable set for a scope, and put back as it was.
class ScopedEnv {
 public:
  // The old value is kept only if the variable was set, so the destructor can tell whether to
  // restore it or remove it.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // name_ is the caller's pointer, not a copy, so the string it points to must outlive the
    // ScopedEnv; the tests pass string literals.
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Copying is deleted so that only one object restores the variable.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// An instrument behind a stand-in library: `list` finds it and names its
// interface and identity; the report shows the running application, and a
// rehearsal build refuses it as benchfw does; the simulator's log holds
// only the two queries.
void expectListedAndJudged(const std::string& dir, const ProbeRun& list, const ProbeRun& report,
                           const std::string& resource, const std::string& interface) {
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(jsonProblems(dir, "list", list.out), "") << list.out;
  EXPECT_NE(list.out.find("{\"resource\": \"" + resource + "\", \"interface\": \"" + interface +
                          "\", \"identity\": \"BENCHLAB,"),
            std::string::npos)
      << list.out;
  EXPECT_EQ(jsonProblems(dir, "report", report.out), "") << report.out;
  EXPECT_EQ(count(report.out, "\"application\": \"main\""), 1u) << report.out;
#ifdef BENCHFW_REHEARSAL_BUILD
  EXPECT_EQ(report.status, 1);
  EXPECT_EQ(count(report.out, "\"plan\": null"), 1u);
  EXPECT_EQ(count(report.out, "rehearsal build"), 1u);
#else
  EXPECT_EQ(report.status, 0);
#endif
  expectOnlyReadOnlyQueries(readFile(dir + "/sim.log"));
}

// USB through the stand-in libusb, whose simulated instrument lives in the
// probe's own process.
TEST_F(Probe, UsbInstrumentListedAndJudged) {
  const std::string resource = "USB0::0x1234::0x5678::SN000123::INSTR";
  ProbeRun list, report;
  {
    const ScopedEnv sim("BENCHFW_FAKE_LIBUSB_SIM", "--log " + dir_ + "/sim.log");
    const ScopedEnv path("LD_LIBRARY_PATH", STAND_IN_LIBUSB_DIR);
    list = runProbe(dir_, {"--json", "list", "USB?*"});
    report = runProbe(dir_, {"--json", resource});
  }
  expectListedAndJudged(dir_, list, report, resource, "USB");
}

// GPIB through the stand-in driver library: list finds the simulator by
// its listener check.
TEST_F(Probe, GpibInstrumentListedAndJudged) {
  const std::string bus = dir_ + "/gpib.sock";
  Simulator sim(dir_, {"--port", "0", "--gpib", bus, "--log", dir_ + "/sim.log"});
  ProbeRun list, report;
  {
    const ScopedEnv busPath("BENCHFW_FAKE_GPIB_BUS", bus);
    const ScopedEnv path("LD_LIBRARY_PATH", STAND_IN_LIBGPIB_DIR);
    list = runProbe(dir_, {"--json", "list", "GPIB?*"});
    report = runProbe(dir_, {"--json", "GPIB0::17::INSTR"});
  }
  expectListedAndJudged(dir_, list, report, "GPIB0::17::INSTR", "GPIB");
}

}  // namespace
}  // namespace benchfw::test
