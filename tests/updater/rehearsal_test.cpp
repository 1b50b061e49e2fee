/*
 * Tests the rehearsal entry, which refuses to talk to anything except an instrument named on this
 * machine. namesInstrumentOnThisMachine is checked against a table of resource strings.
 * runRehearsal is checked to refuse other machines with one message before any VISA call, and
 * otherwise to behave like the run frame.
 */
#include "driver/rehearsal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialogue.h"

namespace benchfw {
namespace {

using namespace testing;

// Accepted: TCPIP in any letter case, with or without a board number, on localhost in any case, on
// a four-part decimal 127 address with parts from 0 to 255 and no leading zeros, or on the
// bracketed [::1]. Also accepted: ASRL/dev/pts/ followed by digits, with the prefix in any case.
// Rejected: a trailing dot or suffix on the host, a port, a zone, any other IPv6 spelling,
// one-number or octal-looking forms, paths that climb out of pts, and aliases.
TEST(Rehearsal, ReachesOnlyInstrumentsOnThisMachine) {
  struct Case {
    std::string resource;
    bool local;
  } cases[] = {
      {"TCPIP0::127.0.0.1::5025::SOCKET", true},
      {"TCPIP::127.255.3.44::inst0::INSTR", true},
      {"tcpip12::LocalHost::hislip0::INSTR", true},
      {"TCPIP0::localhost", true},
      {"TCPIP0::[::1]::5025::SOCKET", true},
      {"TCPIP0::[::1]::inst0::INSTR", true},
      // The rest of the name is the library's to refuse, not this check's.
      {"TCPIP0::127.0.0.1::%s%n\xff::SOCKET", true},
      {"ASRL/dev/pts/3::INSTR", true},
      {"asrl/dev/pts/17", true},

      {"TCPIP0::192.168.0.20::5025::SOCKET", false},
      {"TCPIP0::instrument.lab::inst0::INSTR", false},
      {"TCPIP0::127.0.0.1.evil.com::5025::SOCKET", false},
      {"TCPIP0::localhost.example::inst0::INSTR", false},
      {"TCPIP0::localhost.::inst0::INSTR", false},
      {"TCPIP0::127.0.0.1x::inst0::INSTR", false},
      {"TCPIP0::128.0.0.1::5025::SOCKET", false},
      {"TCPIP0::127.0.0.256::5025::SOCKET", false},
      {"TCPIP0::127.0.0::5025::SOCKET", false},
      {"TCPIP0::127.1::5025::SOCKET", false},
      {"TCPIP0::127.0.0.01::5025::SOCKET", false},  // octal to some resolvers
      {"TCPIP0::0177.0.0.1::5025::SOCKET", false},
      {"TCPIP0::2130706433::5025::SOCKET", false},  // 127.0.0.1 as one number
      {"TCPIP0::127.0.0.1:5025::SOCKET", false},
      {"TCPIP0::[::1%lo]::5025::SOCKET", false},
      {"TCPIP0::[::1]x::5025::SOCKET", false},
      {"TCPIP0::[::1::5025::SOCKET", false},
      {"TCPIP0::[0:0:0:0:0:0:0:1]::5025::SOCKET", false},  // a spelling not classified
      {"TCPIP0::::1::5025::SOCKET", false},                // the same, unbracketed
      {"TCPIP0::[::ffff:127.0.0.1]::5025::SOCKET", false},
      {"TCPIP0::[fe80::1]::inst0::INSTR", false},
      {"TCPIPX::127.0.0.1::5025::SOCKET", false},
      {"TCPIP0:127.0.0.1::5025::SOCKET", false},
      {" TCPIP0::127.0.0.1::5025::SOCKET", false},
      {"TCPIP0::", false},
      {"TCPIP0", false},
      {"ASRL1::INSTR", false},
      {"ASRL/dev/ttyS0::INSTR", false},
      {"ASRL/dev/pts/::INSTR", false},
      {"ASRL/dev/pts/3/../../ttyS0::INSTR", false},
      {"ASRL/dev/PTS/3::INSTR", false},
      {"GPIB0::17::INSTR", false},
      {"USB0::0x1234::0x5678::SN1::INSTR", false},
      {"my_instrument", false},  // an alias, resolved by a vendor library
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(namesInstrumentOnThisMachine(c.resource), c.local) << printable(c.resource);
}

Outcome rehearse(std::vector<std::string> args) { return runEntry(runRehearsal, std::move(args)); }

// kResource is not a local address. The one-line refusal gives result 1, and the empty script
// proves no VISA call was made.
TEST(Rehearsal, RefusesAnotherMachineWithOneLineBeforeAnyVisaCall) {
  Script script;  // any VISA call would fail the test
  const Outcome o = rehearse({"benchfw", kResource});
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.err,
            "This benchfw carries placeholder images, not firmware, and updates only simulated "
            "instruments on this machine (TCPIP on localhost, 127.x.x.x or [::1]; "
            "ASRL/dev/pts/N); to update an instrument, build it with "
            "-DBENCHFW_MAIN_IMAGE=/path/to/main.bin -DBENCHFW_SUB_IMAGE=/path/to/sub.bin\n");
  EXPECT_TRUE(script.calls().empty()) << script.transcript();
}

// A local resource goes through to the run frame's own "Open VISA" failure report.
TEST(Rehearsal, LeavesEverythingElseToTheRunFrame) {
  {
    Script script;
    script.expect(fails(Op::openDefaultRM, VI_ERROR_SYSTEM_ERROR));
    const Outcome o = rehearse({"benchfw", "TCPIP0::127.0.0.1::5025::SOCKET"});
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.err, "Open VISA\n\nVISA error\n");
  }
  {
    // With two arguments the usage line comes out, even though kResource is not local. So the
    // locality check is only reached when exactly one argument is given.
    Script script;
    const Outcome o = rehearse({"benchfw", kResource, "extra"});
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.err, "usage : benchfw GPIB0::17::INSTR\n");
  }
}

}  // namespace
}  // namespace benchfw
