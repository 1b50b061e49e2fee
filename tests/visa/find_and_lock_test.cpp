// The entry points that name, find and describe resources and lock them
// between sessions: resource expressions, parse results, find lists,
// status descriptions, and viLock/viUnlock with their statuses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "core/handle_table.h"
#include "core/resource_find.h"
#include "loopback_server.h"
#include "visa.h"

namespace benchfw::visa {
namespace {

using test::LoopbackServer;
using test::readToEof;

// Each accepted connection is held open by reading it until end of file, and nothing is ever sent
// back. The client end stays connected for as long as its session lives.
LoopbackServer::Handler idle() {
  return [](int fd) { readToEof(fd); };
}

// One row of the whole-name matching table. `expr` is compiled, then tried against `name`, and
// `matches` is the expected result.
struct PatternCase {
  const char* expr;
  const char* name;
  bool matches;
};

TEST(ResourceExpressions, MatchWholeNamesIgnoringCase) {
  const PatternCase cases[] = {
      {"?*", "ASRL1::INSTR", true},
      {"?*::INSTR", "TCPIP0::h::inst0::INSTR", true},
      {"?*::INSTR", "TCPIP0::h::5025::SOCKET", false},
      {"?*INSTR", "asrl1::instr", true},  // case ignored
      {"ASRL", "ASRL1::INSTR", false},    // the whole name
      {"ASRL?::INSTR", "ASRL1::INSTR", true},
      {"ASRL?::INSTR", "ASRL10::INSTR", false},  // ? is one character
      {"ASRL[0-9]+::INSTR", "ASRL10::INSTR", true},
      {"ASRL[0-9]*::INSTR", "ASRL::INSTR", true},   // * may be none
      {"ASRL[0-9]+::INSTR", "ASRL::INSTR", false},  // + is at least one
      {"ASRL[^1]::INSTR", "ASRL1::INSTR", false},
      {"ASRL[^1]::INSTR", "ASRL2::INSTR", true},
      {"GPIB?*|TCPIP?*", "TCPIP0::h::inst0::INSTR", true},  // | splits whole expressions
      {"GPIB?*|TCPIP?*", "ASRL1::INSTR", false},
      {"(GPIB|ASRL)[0-9]::INSTR", "ASRL1::INSTR", true},
      {"TCPIP0::10\\.0\\.0\\.5?*", "TCPIP0::10.0.0.5::inst0::INSTR", true},
      {"TCPIP0::10.0.0.5?*", "TCPIP0::10x0x0x5::inst0::INSTR", false},  // '.' is plain
      {"ASRL\\?::INSTR", "ASRL?::INSTR", true},                         // \ makes ? plain
      {"ASRL\\?::INSTR", "ASRL1::INSTR", false},
      {"ASRL/dev/pts/?*", "ASRL/dev/pts/3::INSTR", true},
      {"USB?*0x1234?*", "USB0::0x1234::0x5678::SN1::INSTR", true},
      // Lists: ranges ignore case too; ']' first and '-' last are plain.
      {"USB0::0x[a-f0-9]+::?*", "USB0::0xBEEF::0x1::S::INSTR", true},
      {"ASRL[^a-z]::INSTR", "ASRL1::INSTR", true},
      {"ASRL[^a-z]::INSTR", "ASRLX::INSTR", false},
      {"ASRL[]1]::INSTR", "ASRL]::INSTR", true},
      {"ASRL[1-]::INSTR", "ASRL-::INSTR", true},
      {"ASRL[\\\\-]::INSTR", "ASRL\\::INSTR", true},  // an escaped '\', then a plain '-'
      {"ASRL[\\\\-]::INSTR", "ASRL-::INSTR", true},
      {"ASRL[1\\-9]::INSTR", "ASRL-::INSTR", true},  // an escaped '-' makes no range
      {"ASRL[1\\-9]::INSTR", "ASRL5::INSTR", false},
      // Repeats of groups, nested, and alternatives inside a group.
      {"(ASRL|GPIB)+?*", "GPIBASRL0::INSTR", true},
      {"TCPIP0::(?*::)*SOCKET", "TCPIP0::h::5025::SOCKET", true},
      {"TCPIP0::(?*::)+INSTR", "TCPIP0::INSTR", false},
      {"(((ASRL)))1::INSTR", "ASRL1::INSTR", true},
      {"ASRL|", "", true},  // an empty alternative matches the empty name only
      {"ASRL|", "ASRL1", false},
      {"(|ASRL)1::INSTR", "1::INSTR", true},
      {"()*ASRL1::INSTR", "ASRL1::INSTR", true},
      // Outside a list, '!' and ']' and '}' are plain characters.
      {"A!]}", "a!]}", true},
  };
  // Every expression in the table is well formed, so a compile failure stops the test at once. The
  // trace names both the expression and the name, so a failing row can be found. For example,
  // "ASRL?::INSTR" on "ASRL10::INSTR" fails because ? takes only the '1', and then "::" meets '0'.
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " on " + c.name);
    auto pattern = ResourcePattern::compile(c.expr);
    ASSERT_TRUE(pattern.has_value());
    EXPECT_EQ(pattern->matches(c.name), c.matches);
  }
}

// Whether a class of names could match at all decides whether viFindRsrc
// spends its second on the network or on a bus scan.
TEST(ResourceExpressions, TellWhetherAPrefixCouldStillMatch) {
  // `may` says whether some name beginning with `prefix` could still match. "TCP" with "TCPIP" is
  // false because the whole expression is shorter than the prefix. "[^T]?*" with "TCPIP" is false
  // because the first character is already ruled out.
  const struct {
    const char* expr;
    const char* prefix;
    bool may;
  } cases[] = {
      {"?*::INSTR", "TCPIP", true},
      {"?*", "GPIB", true},
      {"TCPIP?*", "tcpip", true},
      {"ASRL?*::INSTR", "TCPIP", false},
      {"(USB|GPIB)?*", "TCPIP", false},
      {"(USB|GPIB)?*", "GPIB", true},
      {"TCPIP0::1.2.3.4::5025::SOCKET", "TCPIP", true},
      {"[^T]?*", "TCPIP", false},
      {"TCP", "TCPIP", false},
  };
  // `mayMatchPrefix` gets the same case-insensitive treatment as `matches`: "TCPIP?*" accepts the
  // prefix "tcpip".
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " with " + c.prefix);
    auto pattern = ResourcePattern::compile(c.expr);
    ASSERT_TRUE(pattern.has_value());
    EXPECT_EQ(pattern->mayMatchPrefix(c.prefix), c.may);
  }
}

TEST(ResourceExpressions, MalformedOnesAreRefused) {
  // Each of these must make `compile` return no value. They include an empty expression, a repeat
  // with nothing before it, unbalanced brackets or parentheses, a trailing backslash, an empty or
  // reversed list, and an attribute clause in braces.
  for (const char* expr : {"", "*", "+ASRL", "ASRL**", "ASRL*+", "(*ASRL)", "ASRL|*", "[0-9",
                           "(ASRL", "ASRL)", "ASRL\\", "?*::INSTR{VI_ATTR_INTF_NUM==0}", "ASRL[]",
                           "ASRL[^]", "ASRL[9-0]", "ASRL[0-\\", "((ASRL)"}) {
    SCOPED_TRACE(expr);
    EXPECT_FALSE(ResourcePattern::compile(expr).has_value());
  }
}

// Expressions made to blow a backtracking matcher up, or to exhaust the
// stack of a recursive one: refused over 1024 characters; under it,
// matched in time that grows with the name and the expression, never
// exponentially (the old matcher took minutes on the first two).
TEST(ResourceExpressions, HostileOnesCostLittle) {
  const std::string name = "ASRL1::INSTR";
  const std::string longName(255, 'x');
  // Each turn wraps the pattern as "(" + pattern + ")*", adding three characters, while the result
  // stays under 1024. Starting from 2, it stops at 1022 characters after 340 wraps.
  std::string nestedStars = "?*";  // (((?*)*)*)*... up to the bound
  while (nestedStars.size() + 3 < 1024) nestedStars = "(" + nestedStars + ")*";
  // 500 opening parentheses, "?*" and 500 closing ones: 1002 characters, nested 500 deep.
  const std::string deepGroups = std::string(500, '(') + "?*" + std::string(500, ')');
  std::string stars;  // ?*?*?*... then a character no name has
  while (stars.size() + 3 <= 1024) stars += "?*";
  stars += "!";
  // `name` is a reference, so each row points at `name` or `longName` declared above. Both outlive
  // the array.
  const struct {
    std::string expr;
    const std::string& name;
    bool matches;
  } cases[] = {
      {"(?*?*)*!", name, false},     {"(?*?*?*)*!", name, false},
      {"(?*?*?*)*", name, true},     {"(?*?*?*)*!", longName, false},
      {nestedStars, longName, true}, {nestedStars + "!", longName, false},
      {deepGroups, longName, true},  {stars, longName, false},
  };
  // The clock covers compiling and matching all eight rows together.
  const auto start = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr.substr(0, 40));
    // This guards the set-up itself: every hostile expression must fall inside the accepted
    // length, or the rejection test below would be what is exercised instead.
    ASSERT_LE(c.expr.size(), 1024u);
    auto pattern = ResourcePattern::compile(c.expr);
    ASSERT_TRUE(pattern.has_value());
    EXPECT_EQ(pattern->matches(c.name), c.matches);
  }
  // Milliseconds here; the bound leaves room for a sanitizer and a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Lengths 1025, 160000 and 100002 are all over the 1024 limit. The last is also 50000 groups
  // deep, so it must be turned away before any deep nesting is walked.
  for (const std::string& expr : {std::string(1025, '?'), std::string(160000, '?'),
                                  std::string(50000, '(') + "?*" + std::string(50000, ')')}) {
    SCOPED_TRACE(expr.size());
    EXPECT_FALSE(ResourcePattern::compile(expr).has_value());
  }
  // The limit is inclusive: exactly 1024 characters still compiles.
  EXPECT_TRUE(ResourcePattern::compile(std::string(1024, '?')).has_value());
}

// Each test gets a fresh default resource manager. A test that closes `rm` itself sets it back to
// VI_NULL, and the status of the close in TearDown is not checked.
class EntryPoints : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS); }
  void TearDown() override { viClose(rm); }
  ViSession rm = VI_NULL;
};

TEST_F(EntryPoints, ParseResults) {
  struct Case {
    const char* text;
    ViUInt16 type;
    ViUInt16 board;
    const char* resourceClass;
    const char* expanded;
  } cases[] = {
      {"tcpip::10.0.0.5", VI_INTF_TCPIP, 0, "INSTR", "TCPIP0::10.0.0.5::inst0::INSTR"},
      {"TCPIP2::dmm::inst1::instr", VI_INTF_TCPIP, 2, "INSTR", "TCPIP2::dmm::inst1::INSTR"},
      {"tcpip::10.0.0.5::5025::socket", VI_INTF_TCPIP, 0, "SOCKET",
       "TCPIP0::10.0.0.5::5025::SOCKET"},
      {"TCPIP0::fe80::1::5025::SOCKET", VI_INTF_TCPIP, 0, "SOCKET",
       "TCPIP0::[fe80::1]::5025::SOCKET"},
      {"TCPIP0::10.0.0.5::hislip0::INSTR", VI_INTF_TCPIP, 0, "INSTR",
       "TCPIP0::10.0.0.5::hislip0::INSTR"},
      {"gpib::17", VI_INTF_GPIB, 0, "INSTR", "GPIB0::17::INSTR"},
      {"GPIB1::17::2::INSTR", VI_INTF_GPIB, 1, "INSTR", "GPIB1::17::2::INSTR"},
      {"gpib3::intfc", VI_INTF_GPIB, 3, "INTFC", "GPIB3::INTFC"},
      {"asrl", VI_INTF_ASRL, 0, "INSTR", "ASRL0::INSTR"},
      {"ASRL2::INSTR", VI_INTF_ASRL, 2, "INSTR", "ASRL2::INSTR"},
      {"ASRL65535::INSTR", VI_INTF_ASRL, 65535, "INSTR", "ASRL65535::INSTR"},
      {"asrl/dev/ttyUSB0", VI_INTF_ASRL, 0, "INSTR", "ASRL/dev/ttyUSB0::INSTR"},
      {"usb::0x1234::0x5678::SN1", VI_INTF_USB, 0, "INSTR", "USB0::0x1234::0x5678::SN1::INSTR"},
      {"USB1::0x1234::0x5678::SN1::2::RAW", VI_INTF_USB, 1, "RAW",
       "USB1::0x1234::0x5678::SN1::2::RAW"},
      {"vxi::7", VI_INTF_VXI, 0, "INSTR", "VXI0::7::INSTR"},
      {"GPIB-VXI2::MEMACC", VI_INTF_GPIB_VXI, 2, "MEMACC", "GPIB-VXI2::MEMACC"},
      {"PXI0::CHASSIS1::SLOT4", VI_INTF_PXI, 0, "INSTR", "PXI0::CHASSIS1::SLOT4::INSTR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The outputs start at 99 so that rows expecting board 0 fail if the call leaves them
    // untouched.
    ViUInt16 type = 99, board = 99, shortType = 99, shortBoard = 99;
    char resourceClass[VI_FIND_BUFLEN], expanded[VI_FIND_BUFLEN], alias[VI_FIND_BUFLEN];
    // `alias` is filled with 'x' and has no terminator. The check against "" below can only pass
    // if the call writes an empty string into it.
    std::memset(alias, 'x', sizeof alias);
    ASSERT_EQ(viParseRsrcEx(rm, c.text, &type, &board, resourceClass, expanded, alias), VI_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(board, c.board);
    EXPECT_STREQ(resourceClass, c.resourceClass);
    EXPECT_STREQ(expanded, c.expanded);
    EXPECT_STREQ(alias, "");
    // The short parse must agree with the extended one on type and board.
    ASSERT_EQ(viParseRsrc(rm, c.text, &shortType, &shortBoard), VI_SUCCESS);
    EXPECT_EQ(shortType, c.type);
    EXPECT_EQ(shortBoard, c.board);
  }
}

TEST_F(EntryPoints, ParseFailures) {
  ViUInt16 type = 0, board = 0;
  // A SOCKET name with no port, an unknown interface and a null name are all refused as invalid
  // names.
  EXPECT_EQ(viParseRsrc(rm, "TCPIP0::10.0.0.5::SOCKET", &type, &board), VI_ERROR_INV_RSRC_NAME);
  EXPECT_EQ(viParseRsrc(rm, "FOO0::1::INSTR", &type, &board), VI_ERROR_INV_RSRC_NAME);
  EXPECT_EQ(viParseRsrc(rm, nullptr, &type, &board), VI_ERROR_INV_RSRC_NAME);
  // A board number that VI_ATTR_INTF_NUM's 16 bits cannot hold.
  EXPECT_EQ(viParseRsrc(rm, "TCPIP99999::h::inst0::INSTR", &type, &board), VI_ERROR_INV_RSRC_NAME);
  // 65535 parses (see the table above), but 65537 overflows the 16-bit board number.
  EXPECT_EQ(viParseRsrc(rm, "ASRL65537::INSTR", &type, &board), VI_ERROR_INV_RSRC_NAME);
  // Only a resource manager parses names.
  LoopbackServer server(idle());
  ViSession vi = VI_NULL;
  ASSERT_EQ(viOpen(rm, server.resource().c_str(), VI_NO_LOCK, 0, &vi), VI_SUCCESS);
  // Only a resource manager parses names: a live session gets VI_ERROR_NSUP_OPER. Once closed, its
  // handle is no object at all and gets VI_ERROR_INV_OBJECT.
  EXPECT_EQ(viParseRsrc(vi, "ASRL1::INSTR", &type, &board), VI_ERROR_NSUP_OPER);
  viClose(vi);
  EXPECT_EQ(viParseRsrc(vi, "ASRL1::INSTR", &type, &board), VI_ERROR_INV_OBJECT);
}

TEST_F(EntryPoints, FindListsNameOpenResourcesAndCloseLikeObjects) {
  LoopbackServer server(idle());
  ViSession a = VI_NULL, b = VI_NULL;
  // The same host and port as `server.resource()`, written in lower case.
  const std::string lower = "tcpip::127.0.0.1::" + std::to_string(server.port()) + "::socket";
  ASSERT_EQ(viOpen(rm, server.resource().c_str(), VI_NO_LOCK, 0, &a), VI_SUCCESS);
  ASSERT_EQ(viOpen(rm, lower.c_str(), VI_NO_LOCK, 0, &b), VI_SUCCESS);  // the same, once

  ViFindList list = VI_NULL;
  ViUInt32 count = 0;
  char name[VI_FIND_BUFLEN];
  ASSERT_EQ(viFindRsrc(rm, "TCPIP?*SOCKET", &list, &count, name), VI_SUCCESS);
  // Two sessions on one resource, opened under two spellings, give one entry, reported in the
  // canonical spelling.
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(name, server.resource());
  // When the list runs out, the name buffer is set to an empty string.
  EXPECT_EQ(viFindNext(list, name), VI_ERROR_RSRC_NFOUND);
  EXPECT_STREQ(name, "");
  // A find list is no session, and closes like any object.
  EXPECT_EQ(viPrintf(list, "*IDN?\n"), VI_ERROR_NSUP_OPER);
  ViSession none = VI_NULL;
  EXPECT_EQ(viOpen(list, server.resource().c_str(), VI_NO_LOCK, 0, &none), VI_ERROR_NSUP_OPER);
  EXPECT_EQ(viFindNext(a, name), VI_ERROR_NSUP_OPER);
  EXPECT_EQ(viClose(list), VI_SUCCESS);
  // After its close the list handle is dead. Using it, or closing it a second time, gets
  // VI_ERROR_INV_OBJECT.
  EXPECT_EQ(viFindNext(list, name), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(viClose(list), VI_ERROR_INV_OBJECT);

  // A search with no match leaves no list behind and reports a count of 0.
  EXPECT_EQ(viFindRsrc(rm, "GPIB?*", &list, &count, name), VI_ERROR_RSRC_NFOUND);
  EXPECT_EQ(list, static_cast<ViFindList>(VI_NULL));
  EXPECT_EQ(count, 0u);
  // Malformed expressions, including one past the length limit, fail with VI_ERROR_INV_EXPR rather
  // than "not found".
  EXPECT_EQ(viFindRsrc(rm, "(ASRL", &list, &count, name), VI_ERROR_INV_EXPR);
  EXPECT_EQ(viFindRsrc(rm, std::string(160000, '?').c_str(), &list, &count, name),
            VI_ERROR_INV_EXPR);
  // The hostile expression is well formed and merely matches nothing, so it ends as "not found"
  // rather than as invalid.
  EXPECT_EQ(viFindRsrc(rm, "(?*?*?*)*!", &list, &count, name), VI_ERROR_RSRC_NFOUND);
  EXPECT_EQ(viFindRsrc(a, "?*", &list, &count, name), VI_ERROR_NSUP_OPER);

  // Every name found parses; the list walks them all, then ends.
  ASSERT_EQ(viFindRsrc(rm, "?*", &list, &count, name), VI_SUCCESS);
  // `viFindRsrc` hands back the first name itself. The list starts with it and `viFindNext`
  // supplies the rest, so the total should equal `count`.
  std::vector<std::string> names{name};
  while (viFindNext(list, name) == VI_SUCCESS) names.push_back(name);
  EXPECT_EQ(names.size(), count);
  for (const std::string& n : names) {
    ViUInt16 type = 0, board = 0;
    EXPECT_EQ(viParseRsrc(rm, n.c_str(), &type, &board), VI_SUCCESS) << n;
  }
  // Closing the manager takes its find lists along.
  ViSession otherRm = VI_NULL;
  ASSERT_EQ(viOpenDefaultRM(&otherRm), VI_SUCCESS);
  ASSERT_EQ(viFindRsrc(otherRm, "?*", &list, &count, name), VI_SUCCESS);
  // The list was made by `otherRm`. Closing that manager makes the list handle invalid without a
  // separate close.
  EXPECT_EQ(viClose(otherRm), VI_SUCCESS);
  EXPECT_EQ(viFindNext(list, name), VI_ERROR_INV_OBJECT);
  viClose(a);
  viClose(b);
}

TEST_F(EntryPoints, StatusDescriptions) {
  struct Case {
    ViStatus status;
    const char* begins;
    // `result` is what `viStatusDesc` itself returns. Unknown codes still get a description,
    // together with a warning.
    ViStatus result;
  } cases[] = {
      {VI_SUCCESS, "VI_SUCCESS:", VI_SUCCESS},
      {VI_SUCCESS_TERM_CHAR, "VI_SUCCESS_TERM_CHAR:", VI_SUCCESS},
      {VI_ERROR_TMO, "VI_ERROR_TMO:", VI_SUCCESS},
      {VI_ERROR_RSRC_LOCKED, "VI_ERROR_RSRC_LOCKED:", VI_SUCCESS},
      {VI_ERROR_CONN_LOST, "VI_ERROR_CONN_LOST:", VI_SUCCESS},
      {VI_WARN_NULL_OBJECT, "VI_WARN_NULL_OBJECT:", VI_SUCCESS},
      {static_cast<ViStatus>(0xBFFF00FF), "Unknown status 0xBFFF00FF", VI_WARN_UNKNOWN_STATUS},
      {12345, "Unknown status 0x00003039", VI_WARN_UNKNOWN_STATUS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.begins);
    char text[256];
    EXPECT_EQ(viStatusDesc(rm, c.status, text), c.result);
    // `rfind` from position 0 only tests for a prefix. 12345 is 0x3039 and is printed with eight
    // uppercase hex digits, "0x00003039".
    EXPECT_EQ(std::string(text).rfind(c.begins, 0), 0u) << text;
  }
  char text[256];
  EXPECT_EQ(viStatusDesc(rm, VI_SUCCESS, nullptr), VI_ERROR_INV_PARAMETER);
  // A handle value that names no open object is refused before the description is looked up.
  EXPECT_EQ(viStatusDesc(0xFFFFFF00u, VI_SUCCESS, text), VI_ERROR_INV_OBJECT);
}

TEST_F(EntryPoints, LockAndUnlockStatuses) {
  LoopbackServer server(idle());
  ViSession a = VI_NULL, b = VI_NULL;
  ASSERT_EQ(viOpen(rm, server.resource().c_str(), VI_NO_LOCK, 0, &a), VI_SUCCESS);
  ASSERT_EQ(viOpen(rm, server.resource().c_str(), VI_NO_LOCK, 0, &b), VI_SUCCESS);
  char key[256] = "", otherKey[256] = "";
  // 99 is no lock state, so the check below shows that the attribute was actually written.
  ViAccessMode state = 99;

  // Exclusive, nested, and what the other session meets meanwhile.
  EXPECT_EQ(viLock(a, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
  EXPECT_EQ(viLock(a, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS_NESTED_EXCLUSIVE);
  EXPECT_EQ(viGetAttribute(b, VI_ATTR_RSRC_LOCK_STATE, &state), VI_SUCCESS);
  EXPECT_EQ(state, VI_EXCLUSIVE_LOCK);
  EXPECT_EQ(viPrintf(b, "*CLS\n"), VI_ERROR_RSRC_LOCKED);
  EXPECT_EQ(viSetAttribute(b, VI_ATTR_TMO_VALUE, 500), VI_SUCCESS);  // the session's own
  // An immediate timeout against a held lock reports VI_ERROR_RSRC_LOCKED. The 50 ms wait on the
  // next line reports VI_ERROR_TMO instead.
  EXPECT_EQ(viLock(b, VI_EXCLUSIVE_LOCK, VI_TMO_IMMEDIATE, nullptr, nullptr), VI_ERROR_RSRC_LOCKED);
  EXPECT_EQ(viLock(b, VI_SHARED_LOCK, 50, nullptr, key), VI_ERROR_TMO);
  EXPECT_EQ(viUnlock(b), VI_ERROR_SESN_NLOCKED);
  EXPECT_EQ(viPrintf(a, "*CLS\n"), VI_SUCCESS);
  // Each unlock undoes one lock. The count goes 2, then 1, then 0, and a third unlock finds no
  // lock held.
  EXPECT_EQ(viUnlock(a), VI_SUCCESS_NESTED_EXCLUSIVE);
  EXPECT_EQ(viUnlock(a), VI_SUCCESS);
  EXPECT_EQ(viUnlock(a), VI_ERROR_SESN_NLOCKED);
  EXPECT_EQ(viPrintf(b, "*CLS\n"), VI_SUCCESS);

  // Shared: a key made up, joined with it, refused without or with another.
  ASSERT_EQ(viLock(a, VI_SHARED_LOCK, 0, nullptr, key), VI_SUCCESS);
  // With no key requested, the lock makes one up and writes it out.
  EXPECT_STRNE(key, "");
  EXPECT_EQ(viPrintf(b, "*CLS\n"), VI_ERROR_RSRC_LOCKED);
  // Three cases for joining: a wrong key is invalid, no key meets the lock, and the right key
  // joins and gets the same key back.
  EXPECT_EQ(viLock(b, VI_SHARED_LOCK, 0, "not-the-key", otherKey), VI_ERROR_INV_ACCESS_KEY);
  EXPECT_EQ(viLock(b, VI_SHARED_LOCK, 0, nullptr, otherKey), VI_ERROR_RSRC_LOCKED);
  EXPECT_EQ(viLock(b, VI_SHARED_LOCK, 0, key, otherKey), VI_SUCCESS);
  EXPECT_STREQ(otherKey, key);
  EXPECT_EQ(viPrintf(b, "*CLS\n"), VI_SUCCESS);
  EXPECT_EQ(viGetAttribute(a, VI_ATTR_RSRC_LOCK_STATE, &state), VI_SUCCESS);
  EXPECT_EQ(state, VI_SHARED_LOCK);
  // Exclusive access cannot be had while another session (`b`) still shares the lock.
  EXPECT_EQ(viLock(a, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_ERROR_RSRC_LOCKED);
  EXPECT_EQ(viLock(a, VI_SHARED_LOCK, 0, nullptr, key), VI_SUCCESS_NESTED_SHARED);
  EXPECT_EQ(viUnlock(a), VI_SUCCESS_NESTED_SHARED);
  EXPECT_EQ(viUnlock(a), VI_SUCCESS);
  // The last holder alone may also lock exclusively; then gives up the
  // exclusive lock first.
  EXPECT_EQ(viLock(b, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
  EXPECT_EQ(viUnlock(b), VI_SUCCESS_NESTED_SHARED);
  EXPECT_EQ(viUnlock(b), VI_SUCCESS);

  // 3 is neither VI_EXCLUSIVE_LOCK nor VI_SHARED_LOCK, and a key containing a blank is refused.
  EXPECT_EQ(viLock(a, 3, 0, nullptr, key), VI_ERROR_INV_LOCK_TYPE);
  EXPECT_EQ(viLock(a, VI_SHARED_LOCK, 0, "has a blank", key), VI_ERROR_INV_ACCESS_KEY);
  EXPECT_EQ(viLock(rm, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_ERROR_NSUP_OPER);

  // A session's locks go with it, and its waits end when it is closed.
  ASSERT_EQ(viLock(a, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
  // `b` waits with no timeout for the exclusive lock that `a` holds.
  auto waiter = std::async(std::launch::async, [&] {
    return viLock(b, VI_EXCLUSIVE_LOCK, VI_TMO_INFINITE, nullptr, nullptr);
  });
  // This waits until the lock table counts one waiter, so that `a` is closed while `b` is really
  // waiting, not before its wait has begun.
  ASSERT_TRUE(HandleTable::instance().locks().awaitWaiters(1, std::chrono::seconds(10)));
  EXPECT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Closing `a` releases its lock, so the waiting `viLock` succeeds.
  EXPECT_EQ(viClose(a), VI_SUCCESS);
  EXPECT_EQ(waiter.get(), VI_SUCCESS);
  // A third session waits with no timeout on the lock `b` now holds. The status of its open is not
  // checked.
  auto cutOff = std::async(std::launch::async, [&] {
    ViSession c = VI_NULL;
    viOpen(rm, server.resource().c_str(), VI_NO_LOCK, 0, &c);
    return viLock(c, VI_EXCLUSIVE_LOCK, VI_TMO_INFINITE, nullptr, nullptr);
  });
  ASSERT_TRUE(HandleTable::instance().locks().awaitWaiters(1, std::chrono::seconds(10)));
  EXPECT_EQ(viClose(rm), VI_SUCCESS);  // closes the waiting session too
  EXPECT_EQ(cutOff.get(), VI_ERROR_ABORT);
  // `rm` is already closed here, so it is cleared so that TearDown does not close it a second
  // time.
  rm = VI_NULL;
}

TEST_F(EntryPoints, EventsAreNeverEnabled) {
  LoopbackServer server(idle());
  ViSession vi = VI_NULL;
  ASSERT_EQ(viOpen(rm, server.resource().c_str(), VI_NO_LOCK, 0, &vi), VI_SUCCESS);
  // No event was ever enabled, so disabling reports VI_SUCCESS_EVENT_DIS and discarding finds an
  // empty queue.
  EXPECT_EQ(viDisableEvent(vi, VI_ALL_ENABLED_EVENTS, VI_ALL_MECH), VI_SUCCESS_EVENT_DIS);
  EXPECT_EQ(viDiscardEvents(vi, VI_ALL_ENABLED_EVENTS, VI_ALL_MECH), VI_SUCCESS_QUEUE_EMPTY);
  // Enabling service requests is refused outright. An unknown event type and a mechanism outside
  // those accepted give their own errors.
  EXPECT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_ERROR_INV_EVENT);
  EXPECT_EQ(viDisableEvent(vi, 0x1234, VI_QUEUE), VI_ERROR_INV_EVENT);
  EXPECT_EQ(viDisableEvent(vi, VI_EVENT_SERVICE_REQ, 8), VI_ERROR_INV_MECH);
  viClose(vi);
}

TEST_F(EntryPoints, AttributesPyvisaReadsAtOpen) {
  LoopbackServer server(idle());
  ViSession vi = VI_NULL;
  ASSERT_EQ(viOpen(rm, server.resource().c_str(), VI_NO_LOCK, 0, &vi), VI_SUCCESS);
  char text[256];
  ViUInt16 u16 = 0;
  ASSERT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_CLASS, text), VI_SUCCESS);
  EXPECT_STREQ(text, "SOCKET");
  ASSERT_EQ(viGetAttribute(vi, VI_ATTR_INTF_TYPE, &u16), VI_SUCCESS);
  EXPECT_EQ(u16, VI_INTF_TCPIP);
  ASSERT_EQ(viGetAttribute(vi, VI_ATTR_INTF_NUM, &u16), VI_SUCCESS);
  EXPECT_EQ(u16, 0);
  ASSERT_EQ(viGetAttribute(rm, VI_ATTR_RSRC_MANF_NAME, text), VI_SUCCESS);
  EXPECT_STREQ(text, "benchfw");
  // The revision of the standard followed, 5.8: 12 bits major, 12 minor, 8 sub-minor.
  for (ViObject object : {vi, rm}) {
    ViUInt32 version = 0;
    ASSERT_EQ(viGetAttribute(object, 0x3FFF0170, &version), VI_SUCCESS);
    // Per the revision comment above, 5 shifted left 20 bits gives 0x500000 and 8 shifted left 8
    // bits gives 0x800, together 0x00500800. Both the session and the manager report it.
    EXPECT_EQ(version, 0x00500800u);
  }
  // The manager does no I/O and has no timeout attribute. The interface type of a session cannot
  // be changed after open.
  EXPECT_EQ(viGetAttribute(rm, VI_ATTR_TMO_VALUE, &u16), VI_ERROR_NSUP_ATTR);
  EXPECT_EQ(viSetAttribute(vi, VI_ATTR_INTF_TYPE, VI_INTF_GPIB), VI_ERROR_ATTR_READONLY);
  viClose(vi);
}

}  // namespace
}  // namespace benchfw::visa
