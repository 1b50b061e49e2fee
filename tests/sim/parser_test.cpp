// The program-message parser, fed the way transports feed it: whole, byte
// by byte, and with END.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/core/commands.h"
#include "sim/core/program_parser.h"

namespace benchfw::sim {
namespace {

// Records what the parser reports as one readable line per event.
struct Recorder : ProgramParser::Handler {
  // Events in the order they are reported: one "unit ..." per program unit, then "end" or "cut"
  // when the message ends.
  std::vector<std::string> events;
  void unitParsed(ProgramUnit& unit) override {
    std::string e = "unit [" + unit.header + "]";
    if (!unit.parameters.empty()) e += " params [" + unit.parameters + "]";
    // The block is copied byte for byte, so NULs and line feeds inside it show in the event text
    // as they are.
    if (unit.hasBlock) e += " block [" + std::string(unit.block.begin(), unit.block.end()) + "]";
    if (unit.error) e += " error " + std::to_string(unit.error->code);
    events.push_back(e);
  }
  void messageEnded(const std::string&, bool complete) override {
    // complete is false when END cuts a message inside a block; the event then reads "cut".
    events.push_back(complete ? "end" : "cut");
  }
};

struct ParseCase {
  const char* name;
  std::string input;
  bool endOnLast;
  std::vector<std::string> expected;
  // The cases read these bounds in order as message bytes, units per message and block bytes, as
  // their numbers show.
  InputLimits limits = {};
};

// gtest calls this to print a failing parameter, so the output shows the case's name instead of a
// dump of the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Byte by byte, END goes only with the last byte, so both ways hand over the same message. Getting
// the same events both ways proves the parser keeps its state between feed calls.
std::vector<std::string> parse(const ParseCase& c, bool byteByByte) {
  ProgramParser parser(c.limits);
  Recorder r;
  const auto* data = reinterpret_cast<const std::uint8_t*>(c.input.data());
  if (!byteByByte) {
    parser.feed(data, c.input.size(), c.endOnLast, r);
  } else {
    for (std::size_t i = 0; i < c.input.size(); ++i)
      parser.feed(data + i, 1, c.endOnLast && i + 1 == c.input.size(), r);
  }
  return r.events;
}

using namespace std::string_literals;

// "#16a\n\0;\nb" is '#', one length digit, then length 6, and takes the next six bytes raw. With a
// 20-byte bound, "*CLS;:A 'x;y';" uses 14 bytes and the 12-letter unit would bring it to 26, so
// that unit fails and the message's *OPC? is lost. With a 4-byte bound, blocks of 3 and 2 bytes
// make 5, so the second block fails. The 8-byte case still counts the four block bytes, so the LF
// inside them does not end the message.
const ParseCase parseCases[] = {
    {"one query", "*IDN?\n", false, {"unit [*IDN?]", "end"}},
    {"several units and messages",
     "*CLS;:SYST:ERR?\n*OPC?\n",
     false,
     {"unit [*CLS]", "unit [:SYST:ERR?]", "end", "unit [*OPC?]", "end"}},
    {"blank and carriage return around", "  *idn? \r\n", false, {"unit [*idn?]", "end"}},
    {"END ends a message without line feed", "*IDN?", true, {"unit [*IDN?]", "end"}},
    {"empty message", "\n", false, {"end"}},
    {"block with LF, NUL and ; inside",
     ":UPD #16a\n\0;\nb\n*OPC?\n"s,
     false,
     {"unit [:UPD] block [a\n\0;\nb]"s, "end", "unit [*OPC?]", "end"}},
    {"block followed by another unit",
     ":UPD #13x\ny;*OPC?\n",
     false,
     {"unit [:UPD] block [x\ny]", "unit [*OPC?]", "end"}},
    {"empty block", ":UPD #10\n", false, {"unit [:UPD] block []", "end"}},
    {"quoted ; does not split",
     ":A 'x;y';:B\n",
     false,
     {"unit [:A] params ['x;y']", "unit [:B]", "end"}},
    {"END inside a block cuts the message",
     ":UPD #15ab",
     true,
     {"unit [:UPD] block [ab] error -160", "cut"}},
    {"indefinite block refused",
     ":UPD #0abc\n*OPC?\n",
     false,
     {"unit [:UPD] error -161", "end", "unit [*OPC?]", "end"}},
    {"bad length digit",
     ":UPD #3a2\n*OPC?\n",
     false,
     {"unit [:UPD] error -161", "end", "unit [*OPC?]", "end"}},
    {"data behind a block",
     ":UPD #11a junk\n",
     false,
     {"unit [:UPD] params [junk] block [a] error -102", "end"}},
    {"two blocks",
     ":UPD #11a,#11b\n",
     false,
     {"unit [:UPD] params [,] block [b] error -108", "end"}},
    {"unterminated string ends at LF",
     ":A 'abc\n*OPC?\n",
     false,
     {"unit [:A] params ['abc] error -150", "end", "unit [*OPC?]", "end"}},
    // The input buffer: the unit that crosses a bound fails with -223, the
    // rest of its message is discarded, the next message is whole again.
    {"message over the input buffer",
     "*CLS;:A 'x;y';ABCDEFGHIJKL;*OPC?\n*IDN?\n",
     false,
     {"unit [*CLS]", "unit [:A] params ['x;y']", "unit [] error -223", "end", "unit [*IDN?]",
      "end"},
     {20, 1024, 1024}},
    {"units over the bound",
     "*CLS;*CLS;*OPC?;*IDN?\n*OPC?;*OPC?\n",
     false,
     {"unit [*CLS]", "unit [*CLS]", "unit [] error -223", "end", "unit [*OPC?]", "unit [*OPC?]",
      "end"},
     {1024, 2, 1024}},
    {"discarded text still reads blocks by count",
     "ABCDEFGHIJ #14a\nb\n;x\n*OPC?\n",
     false,
     {"unit [] error -223", "end", "unit [*OPC?]", "end"},
     {8, 1024, 1024}},
    {"blocks of one message share the block bound",
     ":U #13abc;:U #12de;*OPC?\n:U #13xyz\n",
     false,
     {"unit [:U] block [abc]", "unit [:U] block [] error -223", "unit [*OPC?]", "end",
      "unit [:U] block [xyz]", "end"},
     {1024, 1024, 4}},
};

class ParseTable : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, WholeAndByteByByteAgree) {
  const ParseCase& c = GetParam();
  EXPECT_EQ(parse(c, false), c.expected);
  EXPECT_EQ(parse(c, true), c.expected);
}

// Case names contain blanks, and gtest takes only letters, digits and underscores in parameter
// names, so "one query" becomes "one_query".
INSTANTIATE_TEST_SUITE_P(Messages, ParseTable, testing::ValuesIn(parseCases),
                         [](const auto& param) {
                           std::string n = param.param.name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// "#9000000009" has nine length digits giving a length of 9. The log keeps the header but shows
// the block as its length and CRC, writes control bytes, quotes, backslashes and 0xff as escapes,
// and leaves out the final line feed.
TEST(Parser, LogShowsBlocksAsLengthAndCrcAndEscapesTheRest) {
  struct Shown : ProgramParser::Handler {
    std::vector<std::string> texts;
    void unitParsed(ProgramUnit&) override {}
    void messageEnded(const std::string& shown, bool) override { texts.push_back(shown); }
  } h;
  ProgramParser parser;
  const std::string input = ":UPD #9000000009123456789\n:A '\x01\"\\\xff'\r\n"s;
  parser.feed(reinterpret_cast<const std::uint8_t*>(input.data()), input.size(), false, h);
  // CRC-32 of "123456789" is the standard check value cbf43926.
  EXPECT_EQ(h.texts, (std::vector<std::string>{":UPD #9000000009<block 9 bytes crc32 cbf43926>",
                                               ":A '\\x01\\\"\\\\\\xff'\\r"}));
}

TEST(Parser, StopsAtTheRequestedBlockByte) {
  struct Stopper : Recorder {
    // Returning 3 for every block makes feed return stopped before the unit is reported, so no
    // event is recorded.
    std::optional<std::uint64_t> blockStarting(std::string_view) override { return 3; }
  } h;
  ProgramParser parser;
  const std::string input = ":UPD #15abcde\n";
  EXPECT_EQ(
      parser.feed(reinterpret_cast<const std::uint8_t*>(input.data()), input.size(), false, h),
      ProgramParser::FeedResult::stopped);
  EXPECT_TRUE(h.events.empty());
}

TEST(Commands, HeadersResolveInEveryForm) {
  // A header resolves in short or long form and in any case, with or without a leading colon.
  // Optional nodes such as NEXT may be written out, and a query and its command form are different
  // headers.
  const std::pair<const char*, std::optional<CommandId>> cases[] = {
      {":SYST:ERR?", CommandId::errorQuery},
      {"syst:err?", CommandId::errorQuery},
      {":SYSTem:ERRor:NEXT?", CommandId::errorQuery},
      {":system:error?", CommandId::errorQuery},
      {":SYST:ERR", std::nullopt},  // the command form does not exist
      {":SYS:ERR?", std::nullopt},  // neither short nor long
      {"*idn?", CommandId::idnQuery},
      {"*IDN", std::nullopt},
      {":DIAG:HW:HOST:FW:MAIN?", CommandId::mainQuery},
      {":DIAGNOSTIC:HARDWARE:HOST:FIRMWARE:MAIN?", CommandId::mainQuery},
      {":DIAG:HW:HOST:FW:UPD:SUB", CommandId::updateSub},
      {":diag:hw:host:fw:update:main", CommandId::updateMain},
      {":DIAG:HW:HOST:REB:SUB", CommandId::rebootSub},
      {":DIAG:HW:HOST:REBOOT:MAIN", CommandId::rebootMain},
      {":DIAG:HW:HOST:REB:SUB?", std::nullopt},
      {":", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [header, id] : cases) EXPECT_EQ(resolveHeader(header), id) << header;
}

}  // namespace
}  // namespace benchfw::sim
