// The command line: reply escapes and the flags' checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/app/options.h"

namespace benchfw::sim {
namespace {

using namespace std::string_literals;

TEST(Options, EscapesDecode) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"1\\r", "1\r"},
      {"a\\n\\t\\\\\\\"\\'", "a\n\t\\\"'"},
      {"\\x41\\x0a\\0", "A\n\0"s},
      {"X\\{5}", "XXXXX"},
      {"ab\\{1}c", "abc"},
      {"\\n\\{3}", "\n\n\n"},
  };
  for (const auto& [text, expected] : cases) {
    std::string out, error;
    EXPECT_TRUE(decodeEscapes(text, out, error)) << text << ": " << error;
    EXPECT_EQ(out, expected) << text;
  }
  for (const char* bad : {"\\", "\\q", "\\x4", "\\xZZ", "\\{3}", "X\\{0}", "X\\{3", "X\\{99999999}"}) {
    std::string out, error;
    EXPECT_FALSE(decodeEscapes(bad, out, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

bool parse(std::vector<const char*> args, SimOptions& out, std::string& error) {
  return parseOptions(static_cast<int>(args.size()), args.data(), out, error);
}

TEST(Options, FlagsFillTheConfiguration) {
  SimOptions o;
  std::string error;
  ASSERT_TRUE(parse({"--port=0", "--app", "sub", "--restart-time", "0.25", "--error-at", "4",
                     "--error-at", "8:-310,System error\\x21", "--error-at", "9:-5,\"quoted\"", "--reply", "*idn?=X\\{3}",
                     "--ignore-restart", "both", "--drop-download", "main:1000", "--opc-delay",
                     "never", "--listen-delay", "1.5", "--accept-any-image", "--serial", "--baud",
                     "921600", "--gpib", "/tmp/bus", "--gpib-address", "30", "--hislip",
                     "--hislip-port", "0", "--hislip-max-message", "256"},
                    o, error))
      << error;
  const auto& c = o.instrument;
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(c.startApp, App::sub);
  EXPECT_EQ(c.restartTime.count(), 250);
  EXPECT_EQ(c.faults.errorAt.at(4), (ErrorEntry{-300, "Device-specific error"}));
  EXPECT_EQ(c.faults.errorAt.at(8), (ErrorEntry{-310, "System error!"}));
  EXPECT_EQ(c.faults.errorAt.at(9), (ErrorEntry{-5, "quoted"}));
  EXPECT_EQ(c.faults.replies.at(CommandId::idnQuery), "XXX");
  EXPECT_TRUE(c.faults.ignoreRestartIntoMain && c.faults.ignoreRestartIntoSub);
  EXPECT_EQ(c.faults.dropDownloadAfter, 1000u);
  EXPECT_EQ(c.faults.dropApp, App::main);
  EXPECT_TRUE(c.faults.opcNever);
  EXPECT_EQ(c.faults.deafAtStart.count(), 1500);
  EXPECT_TRUE(c.acceptAnyImage);
  EXPECT_TRUE(o.serial);
  EXPECT_EQ(o.baud, 921600u);
  EXPECT_EQ(o.gpibPath, "/tmp/bus");
  EXPECT_EQ(c.gpibAddress, 30u);
  EXPECT_TRUE(o.hislip.enabled);
  EXPECT_EQ(o.hislip.port, 0);
  EXPECT_EQ(o.hislip.maxMessage, 256u);
  for (const char* ipv6 : {"::1", "[::1]"}) {
    ASSERT_TRUE(parse({"--listen", ipv6}, o, error)) << error;
    EXPECT_EQ(o.listenAddress, "::1");
  }
}

TEST(Options, BadFlagsAreRefusedWithAReason) {
  const std::vector<std::vector<const char*>> cases = {
      {"--port", "65536"}, {"--port", "-1"},       {"--port"},
      {"--app", "both"},   {"--restart-time", "x"}, {"--restart-time", "-1"},
      {"--restart-time", "nan"}, {"--error-at", "0"}, {"--error-at", "2:abc"},
      {"--reply", "*IDN"}, {"--reply", "*FOO?=x"}, {"--reply", "*IDN?"},
      {"--drop-download", "all:5"}, {"--ignore-restart", "none"}, {"--frobnicate", "1"},
      {"stray"}, {"--save-images", "/nonexistent/dir"}, {"--baud", "4000001"}, {"--baud", "fast"},
      {"--gpib-address", "31"}, {"--gpib", ""}, {"--listen", "localhost"},
      {"--listen", "[127.0.0.1"}, {"--listen", "::1::"}, {"--hislip-port", "65536"},
      {"--hislip-max-message", "255"}, {"--hislip-max-message", "67108865"},
  };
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

TEST(Options, Limits) {
  SimOptions defaults;
  EXPECT_EQ(defaults.instrument.maxClients, 64u);
  EXPECT_EQ(defaults.instrument.idleTimeout.count(), 300000);
  SimOptions o;
  std::string error;
  ASSERT_TRUE(parse({"--max-clients", "8", "--idle-timeout", "0", "--input-buffer", "256",
                     "--max-block", "1000"},
                    o, error))
      << error;
  const auto& c = o.instrument;
  EXPECT_EQ(c.maxClients, 8u);
  EXPECT_EQ(c.idleTimeout.count(), 0);
  EXPECT_EQ(c.input.messageBytes, 256u);
  EXPECT_EQ(c.input.blockBytes, 1000u);
  const std::vector<std::vector<const char*>> bad = {
      {"--max-clients", "0"},     {"--max-clients", "1025"},       {"--idle-timeout", "-1"},
      {"--input-buffer", "255"},  {"--input-buffer", "67108865"}, {"--max-block", "1000000000"},
  };
  for (const auto& args : bad) {
    SimOptions rejected;
    EXPECT_FALSE(parse(args, rejected, error)) << args[0] << " " << args[1];
  }
}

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
  ASSERT_TRUE(f.shortWrite);
  EXPECT_EQ(f.shortWrite->most, 0u);
  EXPECT_FALSE(f.shortWrite->half);
  const std::vector<std::vector<const char*>> bad = {
      {"--reset-after", "*FOO"}, {"--reset-after", "*IDN?@0"}, {"--reset-after", "*IDN?@x"},
      {"--reset-after-bytes", "0"}, {"--no-terminator", "*CLS"},
      {"--delay-reply", "*STB?"}, {"--delay-reply", "*CLS=1"}, {"--delay-reply", "*STB?=soon"},
      {"--delay-reply", "*STB?=1@0"}, {"--delay-reply", "*STB?=never@"}, {"--delay-reply", "*FOO?=1"},
      {"--short-write", "-1"},   {"--short-write", "67108865"}, {"--short-write", "third"},
  };
  for (const auto& args : bad) {
    SimOptions rejected;
    EXPECT_FALSE(parse(args, rejected, error)) << args[0] << " " << args[1];
  }
}

}  // namespace
}  // namespace benchfw::sim
