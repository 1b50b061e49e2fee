// The command line: reply escapes, the flags' checks, the usage text and
// the documentation of every flag it names.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/app/options.h"

namespace benchfw::sim {
namespace {

using namespace std::string_literals;

// The repeat escape \{N} writes the character decoded just before it N times in all, so "ab\{1}c"
// stays "abc" and "\n\{3}" gives three line feeds. A hex escape takes exactly two digits.
TEST(Options, EscapesDecode) {
  // The expected "A\n\0" carries the s suffix so its trailing NUL stays in the std::string; a
  // plain literal would be cut at the NUL and the case would expect two bytes instead of three.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},          {"1\\r", "1\r"},     {"a\\n\\t\\\\\\\"\\'", "a\n\t\\\"'"},
      {"\\x41\\x0a\\0", "A\n\0"s}, {"X\\{5}", "XXXXX"}, {"ab\\{1}c", "abc"},
      {"\\n\\{3}", "\n\n\n"},
  };
  for (const auto& [text, expected] : cases) {
    std::string out, error;
    EXPECT_TRUE(decodeEscapes(text, out, error)) << text << ": " << error;
    EXPECT_EQ(out, expected) << text;
  }
  // Each refusal must also leave a reason: a lone or unknown escape, one hex digit, a repeat with
  // nothing before it, a count of zero, an unclosed brace or a count too large.
  for (const char* bad :
       {"\\", "\\q", "\\x4", "\\xZZ", "\\{3}", "X\\{0}", "X\\{3", "X\\{99999999}"}) {
    std::string out, error;
    EXPECT_FALSE(decodeEscapes(bad, out, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

// The vector holds only flags, with no program name in front. "--port=0" as the first entry,
// expected to reach o.port while the usage text gives 5025 as the default, shows that parseOptions
// reads from the very first element.
bool parse(std::vector<const char*> args, SimOptions& out, std::string& error) {
  return parseOptions(static_cast<int>(args.size()), args.data(), out, error);
}

// Durations are given in seconds and kept in milliseconds: "--restart-time 0.25" comes back as 250
// and "--listen-delay 1.5" as 1500. A flag's value may follow "=" or come as the next argument,
// and "--error-at" may be repeated, each entry keyed by its number.
TEST(Options, FlagsFillTheConfiguration) {
  SimOptions o;
  std::string error;
  ASSERT_TRUE(parse({"--port=0",
                     "--app",
                     "sub",
                     "--restart-time",
                     "0.25",
                     "--error-at",
                     "4",
                     "--error-at",
                     "8:-310,System error\\x21",
                     "--error-at",
                     "9:-5,\"quoted\"",
                     "--reply",
                     "*idn?=X\\{3}",
                     "--ignore-restart",
                     "both",
                     "--drop-download",
                     "main:1000",
                     "--opc-delay",
                     "never",
                     "--listen-delay",
                     "1.5",
                     "--accept-any-image",
                     "--serial",
                     "--baud",
                     "921600",
                     "--gpib",
                     "/tmp/bus",
                     "--gpib-address",
                     "30",
                     "--hislip",
                     "--hislip-port",
                     "0",
                     "--hislip-max-message",
                     "256",
                     "--mdns",
                     "bench-A2"},
                    o, error))
      << error;
  const auto& c = o.instrument;
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(c.startApp, App::sub);
  EXPECT_EQ(c.restartTime.count(), 250);
  // "--error-at 4" names no code or text, so the entry gets -300 "Device-specific error". Entry 8
  // runs its text through the escapes, where \x21 becomes "!", and entry 9 loses its double
  // quotes.
  EXPECT_EQ(c.faults.errorAt.at(4), (ErrorEntry{-300, "Device-specific error"}));
  EXPECT_EQ(c.faults.errorAt.at(8), (ErrorEntry{-310, "System error!"}));
  EXPECT_EQ(c.faults.errorAt.at(9), (ErrorEntry{-5, "quoted"}));
  // The header "*idn?" resolves without regard to case, and the reply text is decoded, so X\{3}
  // becomes "XXX".
  EXPECT_EQ(c.faults.replies.at(CommandId::idnQuery), "XXX");
  EXPECT_TRUE(c.faults.ignoreRestartIntoMain && c.faults.ignoreRestartIntoSub);
  EXPECT_EQ(c.faults.dropDownloadAfter, 1000u);
  EXPECT_EQ(c.faults.dropApp, App::main);
  EXPECT_TRUE(c.faults.opcNever);
  // "--listen-delay" fills faults.deafAtStart, under another name than the flag's.
  EXPECT_EQ(c.faults.deafAtStart.count(), 1500);
  EXPECT_TRUE(c.acceptAnyImage);
  EXPECT_TRUE(o.serial);
  EXPECT_EQ(o.baud, 921600u);
  EXPECT_EQ(o.gpibPath, "/tmp/bus");
  EXPECT_EQ(c.gpibAddress, 30u);
  EXPECT_TRUE(o.hislip.enabled);
  EXPECT_EQ(o.hislip.port, 0);
  EXPECT_EQ(o.hislip.maxMessage, 256u);
  EXPECT_EQ(o.mdnsName, "bench-A2");
  // The same SimOptions is parsed again for each form. The square brackets around an IPv6 address
  // are dropped, so both forms store "::1".
  for (const char* ipv6 : {"::1", "[::1]"}) {
    ASSERT_TRUE(parse({"--listen", ipv6}, o, error)) << error;
    EXPECT_EQ(o.listenAddress, "::1");
  }
}

// Each case is refused on its own. The bounds the cases cross: ports 0 to 65535, a GPIB address up
// to 30, baud up to 4000000, and a HiSLIP message from 256 up to 67108864 (64 MiB). An mDNS name
// must be one DNS label: no dot or blank, no hyphen at either end, at most 63 characters.
TEST(Options, BadFlagsAreRefusedWithAReason) {
  // The string must outlive cases, which holds only its c_str() pointer.
  const std::string kLongLabel(64, 'x');  // one over a DNS label's length
  const std::vector<std::vector<const char*>> cases = {
      {"--port", "65536"},
      {"--port", "-1"},
      {"--port"},
      {"--app", "both"},
      {"--restart-time", "x"},
      {"--restart-time", "-1"},
      {"--restart-time", "nan"},
      {"--error-at", "0"},
      {"--error-at", "2:abc"},
      {"--reply", "*IDN"},
      {"--reply", "*FOO?=x"},
      {"--reply", "*IDN?"},
      {"--drop-download", "all:5"},
      {"--ignore-restart", "none"},
      {"--frobnicate", "1"},
      {"stray"},
      {"--save-images", "/nonexistent/dir"},
      {"--baud", "4000001"},
      {"--baud", "fast"},
      {"--gpib-address", "31"},
      {"--gpib", ""},
      {"--listen", "localhost"},
      {"--listen", "[127.0.0.1"},
      {"--listen", "::1::"},
      {"--hislip-port", "65536"},
      {"--hislip-max-message", "255"},
      {"--hislip-max-message", "67108865"},
      {"--mdns", ""},
      {"--mdns", "bench.a"},
      {"--mdns", "bench a"},
      {"--mdns", "-bench"},
      {"--mdns", "bench-"},
      {"--mdns", kLongLabel.c_str()},
  };
  // A fresh SimOptions and error for each case, so a reason left by one case cannot make another
  // case's check pass.
  for (const auto& args : cases) {
    SimOptions o;
    std::string error;
    EXPECT_FALSE(parse(args, o, error)) << args[0];
    EXPECT_FALSE(error.empty()) << args[0];
  }
}

// Last on the line, an option the simulator does not have is called
// unknown; one it has is missing its value.
TEST(Options, UnknownOptionIsCalledUnknownAlsoWithoutAValue) {
  // When a flag is the last argument, the parser first checks whether the flag exists at all. So
  // "--bogus" is called unknown whether or not a value follows it, and only known flags get the
  // "needs a value" message.
  const struct {
    std::vector<const char*> args;
    const char* error;
  } cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--bogus", "1"}, "unknown option --bogus"},
      {{"--port"}, "--port needs a value"},
      {{"--save-images"}, "--save-images needs a value"},
  };
  for (const auto& c : cases) {
    SimOptions o;
    std::string error;
    EXPECT_FALSE(parse(c.args, o, error)) << c.args[0];
    EXPECT_EQ(error, c.error);
  }
}

// The defaults are 64 clients and an idle timeout of 300000 ms (300 s), and "--idle-timeout 0" is
// taken. Refused: 0 or more than 1024 clients, a negative timeout, an input buffer outside 256 to
// 67108864 bytes, and a block bound of 1000000000 bytes.
TEST(Options, Limits) {
  SimOptions defaults;
  EXPECT_EQ(defaults.instrument.maxClients, 64u);
  EXPECT_EQ(defaults.instrument.idleTimeout.count(), 300000);
  SimOptions o;
  std::string error;
  ASSERT_TRUE(parse(
      {"--max-clients", "8", "--idle-timeout", "0", "--input-buffer", "256", "--max-block", "1000"},
      o, error))
      << error;
  const auto& c = o.instrument;
  EXPECT_EQ(c.maxClients, 8u);
  EXPECT_EQ(c.idleTimeout.count(), 0);
  EXPECT_EQ(c.input.messageBytes, 256u);
  EXPECT_EQ(c.input.blockBytes, 1000u);
  const std::vector<std::vector<const char*>> bad = {
      {"--max-clients", "0"},    {"--max-clients", "1025"},      {"--idle-timeout", "-1"},
      {"--input-buffer", "255"}, {"--input-buffer", "67108865"}, {"--max-block", "1000000000"},
  };
  // The error string is shared across these parses; only the return value is checked here.
  for (const auto& args : bad) {
    SimOptions rejected;
    EXPECT_FALSE(parse(args, rejected, error)) << args[0] << " " << args[1];
  }
}

// A header in these flags resolves as "--reply" does, and "@N" selects the N-th occurrence, 1 when
// it is left out. "*stb?=1.6" delays the first *STB? reply by 1600 ms, and "never@3" withholds the
// third :SYST:ERR? reply for good.
TEST(Options, ResetTerminatorAndDelayFaults) {
  SimOptions o;
  std::string error;
  ASSERT_TRUE(parse({"--reset-after", ":syst:err?@4", "--reset-after", "*OPC?",
                     "--reset-after-bytes", "103", "--no-terminator", "*STB?", "--delay-reply",
                     "*stb?=1.6", "--delay-reply", ":SYST:ERR?=never@3", "--short-write", "0"},
                    o, error))
      << error;
  const Faults& f = o.instrument.faults;
  const DelayedReply& stb = f.delayedReplies.at(CommandId::stbQuery);
  EXPECT_EQ(stb.nth, 1u);
  EXPECT_EQ(stb.delay.count(), 1600);
  EXPECT_FALSE(stb.never);
  const DelayedReply& err = f.delayedReplies.at(CommandId::errorQuery);
  EXPECT_EQ(err.nth, 3u);
  EXPECT_TRUE(err.never);
  EXPECT_EQ(f.resetAfter.at(CommandId::errorQuery), 4u);
  EXPECT_EQ(f.resetAfter.at(CommandId::opcQuery), 1u);
  EXPECT_EQ(f.resetAfterBytes, 103u);
  EXPECT_EQ(f.unterminated.count(CommandId::stbQuery), 1u);
  // "--short-write 0" is taken: most ends up 0 and half stays false, so a zero byte bound is a
  // valid setting.
  ASSERT_TRUE(f.shortWrite);
  EXPECT_EQ(f.shortWrite->most, 0u);
  EXPECT_FALSE(f.shortWrite->half);
  // Refused: an occurrence of 0 or one that is not a number, a reset after 0 bytes, *CLS where a
  // reply is delayed or left without terminator, a delay that is missing or unreadable, and a
  // short write outside 0 to 67108864.
  const std::vector<std::vector<const char*>> bad = {
      {"--reset-after", "*FOO"},      {"--reset-after", "*IDN?@0"},
      {"--reset-after", "*IDN?@x"},   {"--reset-after-bytes", "0"},
      {"--no-terminator", "*CLS"},    {"--delay-reply", "*STB?"},
      {"--delay-reply", "*CLS=1"},    {"--delay-reply", "*STB?=soon"},
      {"--delay-reply", "*STB?=1@0"}, {"--delay-reply", "*STB?=never@"},
      {"--delay-reply", "*FOO?=1"},   {"--short-write", "-1"},
      {"--short-write", "67108865"},  {"--short-write", "third"},
  };
  for (const auto& args : bad) {
    SimOptions rejected;
    EXPECT_FALSE(parse(args, rejected, error)) << args[0] << " " << args[1];
  }
}

// The usage text's layout: a flag's text in one column, a long flag's on
// the lines below it, and the lines of a text kept under one another.
TEST(Options, UsageLinesUpTheFlagsTexts) {
  const std::string usage = usageText();
  // Each snippet begins and ends at a line feed, so it has to match whole lines and their column
  // alignment, not just some text in the middle of a line.
  for (const char* lines : {
           "\n  --port N               TCP port (default 5025; 0 picks a free one)\n",
           "\n  --hislip-max-message N largest message payload HiSLIP takes, as the instrument\n"
           "                         tells the client (default 1048576, min 256)\n",
           "\n  --hislip-overlapped-only  offer and confirm only overlapped mode\n",
           "\n  --help, --version\n\nLimits:\n  --max-clients N ",
           "\n  --drop-download [main:|sub:]BYTES\n"
           "                         drop the connection after BYTES bytes of the first\n",
           // Short enough to stand beside its text, yet given the lines below.
           "\n  --reset-after HEADER[@N]\n"
           "                         reset the connection (TCP RST) right after the N-th\n",
           "\n  --listen-delay S       refuse connections for the first S seconds\n",
       })
    EXPECT_NE(usage.find(lines), std::string::npos) << lines;
  // An rfind starting at position 0 can match only at the start, so the usage text has to begin
  // with this line.
  EXPECT_EQ(usage.rfind("usage: benchfw-sim [options]\n", 0), 0u);
}

// A file that cannot be opened gives an empty string, since nothing is copied from a buffer that
// was never opened; the asserts below turn that into a failure instead of a silent pass.
std::string readFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every flag --help names is documented: in the first column of one of the
// README's tables of flags (a mention in passing elsewhere is no
// documentation), and in the man page, where mdoc writes "--port" as
// "Fl -port" or "\-\-port".
TEST(Options, EveryFlagOfTheUsageIsDocumented) {
  const std::string usage = usageText();
  const std::regex flagPattern("--[a-z0-9-]+");
  std::set<std::string> flags;
  for (auto it = std::sregex_iterator(usage.begin(), usage.end(), flagPattern);
       it != std::sregex_iterator(); ++it)
    flags.insert(it->str());
  // Guards against a pattern that finds no flags, which would let the loop below pass with nothing
  // checked.
  ASSERT_TRUE(flags.count("--port") && flags.count("--listen-delay")) << usage;

  const std::string readme = readFile(BENCHFW_SIM_README);
  std::string manPage = readFile(BENCHFW_SIM_MAN_PAGE);
  ASSERT_FALSE(readme.empty()) << BENCHFW_SIM_README;
  // A row "| `--port N` | TCP port |" adds "`--port N`". Lines that do not start with "| " are
  // skipped, so a flag mentioned only in prose does not count.
  std::string tableFlags;  // the first cell of every table row, one a line
  std::istringstream lines(readme);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("| ", 0) != 0) continue;
    const auto end = line.find(" | ", 1);
    tableFlags += line.substr(2, end == std::string::npos ? std::string::npos : end - 2) + "\n";
  }
  ASSERT_FALSE(manPage.empty()) << BENCHFW_SIM_MAN_PAGE;
  // Both rewrites turn "\-\-port" and "Fl -port" into "--port", the form the usage text uses.
  manPage = std::regex_replace(manPage, std::regex(R"(\\-)"), "-");
  manPage = std::regex_replace(manPage, std::regex(R"(\bFl -)"), "--");

  // Named whole: "--reset-after" is not documented by "--reset-after-bytes".
  const auto names = [](const std::string& text, const std::string& flag) {
    // The flag is put straight into the regex, because flags hold only letters, digits and
    // hyphens, and none of these is special outside brackets. The classes on either side keep
    // "--reset-after" from matching inside "--reset-after-bytes".
    return std::regex_search(text, std::regex("(^|[^a-z0-9-])" + flag + "($|[^a-z0-9-])"));
  };
  for (const std::string& flag : flags) {
    EXPECT_TRUE(names(tableFlags, flag)) << "sim/README.md has no row for " << flag;
    EXPECT_TRUE(names(manPage, flag)) << "docs/man/benchfw-sim.1 does not name " << flag;
  }
}

}  // namespace
}  // namespace benchfw::sim
