// The library's configuration file: its parser, and what a file does
// through the C API (aliases in viOpen, viParseRsrcEx and viFindRsrc; a
// serial line's settings as the session's defaults; a malformed file
// refused whole, with its line named once on standard error).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/config_file.h"
#include "core/testing.h"
#include "io/file_descriptor.h"
#include "pseudo_terminal.h"
#include "scratch_dir.h"
#include "visa.h"

namespace benchfw::visa {
namespace {

using test::PseudoTerminal;
using test::ScratchDir;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

TEST(ConfigurationParser, ReadsAliasesAndLineSettings) {
  // The text mixes CRLF and LF line ends, comments led by # and ;, blanks and tabs around names
  // and values, and upper and lower case in keys, values and section headers. The three section
  // forms are ASRL<device>::INSTR, ASRL<n>::INSTR and a bare device path.
  const char text[] =
      "# the bench's instruments\r\n"
      "[aliases]\n"
      "bench7 = TCPIP0::10.0.0.7::hislip0::INSTR\n"
      "  Scope.2 =tcpip::scope2\t\n"
      "\n"
      "[ASRL/dev/ttyUSB0::INSTR]\n"
      "baud = 115200\n"
      "DATA_BITS = 7\n"
      "parity = Even\n"
      "stop_bits = 2\n"
      "flow_control = rts_cts, xon_xoff\n"
      "end_in = last_bit\n"
      "end_out = termchar\n"
      "; the second port, by number\n"
      "[ ASRL2::INSTR ]\n"
      "baud = 921600\n"
      "[/dev/serial/by-id/usb-bench-if00]\n";
  Configuration c;
  ConfigurationError e;
  // The error's message is printed on failure, so a refused line shows up in the test output.
  ASSERT_TRUE(parseConfiguration(text, &c, &e)) << e.message;
  // Aliases are kept in file order, which is why index 0 is bench7.
  ASSERT_EQ(c.aliases.size(), 2u);
  EXPECT_EQ(c.aliases[0].name, "bench7");
  EXPECT_EQ(c.aliases[0].resource, "TCPIP0::10.0.0.7::hislip0::INSTR");
  EXPECT_EQ(c.aliases[1].name, "Scope.2");
  // A short name is stored expanded: "tcpip::scope2" gains board 0, device inst0 and class INSTR.
  EXPECT_EQ(c.aliases[1].expanded, "TCPIP0::scope2::inst0::INSTR");
  // Each of the three sections becomes one entry, in file order.
  ASSERT_EQ(c.serialLines.size(), 3u);
  const SerialDefaults& usb = c.serialLines[0];
  EXPECT_EQ(usb.device, "/dev/ttyUSB0");
  EXPECT_EQ(usb.baud, 115200u);
  EXPECT_EQ(usb.dataBits, 7);
  EXPECT_EQ(usb.parity, VI_ASRL_PAR_EVEN);
  EXPECT_EQ(usb.stopBits, VI_ASRL_STOP_TWO);
  EXPECT_EQ(usb.flow, VI_ASRL_FLOW_RTS_CTS | VI_ASRL_FLOW_XON_XOFF);
  EXPECT_EQ(usb.endIn, VI_ASRL_END_LAST_BIT);
  EXPECT_EQ(usb.endOut, VI_ASRL_END_TERMCHAR);
  // ASRL2 maps to /dev/ttyS1, one less than the number in the name.
  EXPECT_EQ(c.serialLines[1].device, "/dev/ttyS1");
  EXPECT_EQ(c.serialLines[1].baud, 921600u);
  EXPECT_FALSE(c.serialLines[1].parity.has_value()) << "what is not given stays VISA's default";
  // A bare path section names its device as written and sets nothing.
  EXPECT_EQ(c.serialLines[2].device, "/dev/serial/by-id/usb-bench-if00");
}

// The example the package ships is a file the library takes.
TEST(ConfigurationParser, TakesTheShippedExample) {
  // Binary mode keeps the file's bytes, CRLF included, exactly as shipped.
  std::ifstream in(BENCHFW_EXAMPLE_CONFIGURATION, std::ios::binary);
  ASSERT_TRUE(in) << BENCHFW_EXAMPLE_CONFIGURATION;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Configuration c;
  ConfigurationError e;
  ASSERT_TRUE(parseConfiguration(text, &c, &e)) << e.message;
  EXPECT_EQ(c.aliases.size(), 1u);
  EXPECT_EQ(c.serialLines.size(), 1u);
}

// Each broken rule names its line and says what is wrong; nothing of the
// file is kept, also what came before the wrong line.
TEST(ConfigurationParser, RefusesTheWholeFileNamingTheWrongLine) {
  using namespace std::string_literals;
  // `line` is the 1-based line the error must name, and `says` is a piece of its message. The NUL
  // case uses a std::string literal so the embedded zero byte is not cut off.
  struct Case {
    std::string text;
    std::size_t line;
    const char* says;
  } cases[] = {
      {"baud = 115200\n", 1, "before any [section]"},
      {"[aliases]\nbench7 TCPIP0::h::INSTR\n", 2, "neither [section]"},
      {"[aliases\n", 1, "does not close"},
      {"[GPIB0::3::INSTR]\n", 1, "neither [aliases], a serial resource"},
      {"[ASRL1::INSTR]\nbaud = 115200\n[ASRL/dev/ttyS0::INSTR]\n", 3, "a second section"},
      {"[aliases]\n[aliases]\n", 2, "repeats [aliases]"},
      {"[aliases]\nbench7 = TCPIP0::h::5025::SOKET\n", 2, "not a resource name"},
      {"[aliases]\nASRL1::INSTR = TCPIP0::h::INSTR\n", 2, "an alias starts with a letter"},
      {"[aliases]\nasrl3 = TCPIP0::h::INSTR\n", 2, "a resource name itself"},
      {"[aliases]\nb = TCPIP0::h::INSTR\nB = TCPIP0::g::INSTR\n", 3, "a second time"},
      {"[aliases]\nb =\n", 2, "needs a name and a value"},
      {"[ASRL1::INSTR]\nbaud = 12345\n", 2, "not a line speed"},
      {"[ASRL1::INSTR]\nbaud = 99999999999999999999\n", 2, "not a line speed"},
      {"[ASRL1::INSTR]\nbaud = -9600\n", 2, "not a line speed"},
      {"[ASRL1::INSTR]\nbaud = 9600\nbaud = 19200\n", 3, "a second time"},
      {"[ASRL1::INSTR]\nbud = 9600\n", 2, "no setting of a serial line"},
      {"[ASRL1::INSTR]\ndata_bits = 9\n", 2, "it takes 5, 6, 7, 8"},
      {"[ASRL1::INSTR]\nparity = maybe\n", 2, "it takes none, odd, even, mark, space"},
      {"[ASRL1::INSTR]\nstop_bits = 1.5\n", 2, "it takes 1, 2"},
      {"[ASRL1::INSTR]\nflow_control = dtr_dsr\n", 2, "rts_cts,xon_xoff"},
      {"[ASRL1::INSTR]\nflow_control = none,rts_cts\n", 2, "rts_cts,xon_xoff"},
      {"[ASRL1::INSTR]\nflow_control = rts_cts,\n", 2, "comma"},
      {"[ASRL1::INSTR]\nend_out = break\n", 2, "it takes none, termchar"},
      {"[ASRL1::INSTR]\nend_in = lf\n", 2, "it takes none, last_bit, termchar"},
      {"# ok\n[ASRL1::INSTR]\nbaud = 9600\0\n"s, 3, "not printable ASCII"},
      {"[aliases]\nb\xc3\xa9 = TCPIP0::h::INSTR\n", 2, "not printable ASCII"},
  };
  for (const Case& c : cases) {
    const std::string& text = c.text;
    SCOPED_TRACE(text);
    Configuration config;
    // Each configuration starts with one alias, so the check below shows that a refused parse
    // leaves the output as it was.
    config.aliases.push_back({"kept", "ASRL1::INSTR", "ASRL1::INSTR"});
    ConfigurationError e;
    EXPECT_FALSE(parseConfiguration(text, &config, &e));
    EXPECT_EQ(e.line, c.line);
    EXPECT_NE(e.message.find(c.says), std::string::npos) << e.message;
    EXPECT_EQ(config.aliases.size(), 1u) << "a refused file changes nothing";
  }
  // Bounds: a line and a file too long to be a configuration.
  ConfigurationError e;
  Configuration config;
  // The comment line is one byte longer than kMaxLineBytes.
  EXPECT_FALSE(parseConfiguration("#" + std::string(kMaxLineBytes, 'x'), &config, &e));
  EXPECT_EQ(e.line, 1u);
  EXPECT_FALSE(parseConfiguration(std::string(kMaxConfigurationBytes + 1, '\n'), &config, &e));
  EXPECT_EQ(e.line, 0u);
}

// The library pointed at a file of the test's own, and back at the
// system's when the test ends.
class ConfigurationFile : public ::testing::Test {
 protected:
  // The temporary stream is flushed and closed at the end of this statement, before the library is
  // pointed at the file.
  void write(const std::string& text) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    useConfigurationFileForTests(path_);
  }
  // The resource manager is closed first, then the library is set back to the system's file, so
  // later tests do not read this scratch file.
  void TearDown() override {
    if (rm_ != VI_NULL) viClose(rm_);
    useConfigurationFileForTests("");
  }
  ViSession openRm() {
    EXPECT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS);
    return rm_;
  }

  // Declared before path_, because path_'s initializer reads scratch_.path().
  ScratchDir scratch_{"visa-conf"};
  std::string path_ = scratch_.path() + "/visa.conf";
  ViSession rm_ = VI_NULL;
};

// The path is set but never written, so the file does not exist. The resource manager still opens,
// and no name is known as an alias.
TEST_F(ConfigurationFile, NoFileIsAnEmptyConfiguration) {
  useConfigurationFileForTests(path_);
  const ViSession rm = openRm();
  ViUInt16 type = 0, number = 0;
  EXPECT_EQ(viParseRsrc(rm, "bench7", &type, &number), VI_ERROR_INV_RSRC_NAME);
}

// The message goes to standard error once, however often a program asks
// again; every resource manager is refused until the file is mended.
TEST_F(ConfigurationFile, MalformedFileRefusesTheResourceManagerAndSaysWhyOnce) {
  write("[aliases]\nbench7 = TCPIP0::10.0.0.7::hislip0::INSTR\n[ASRL1::INSTR]\nbaud = fast\n");
  ViSession rm = 77;
  CaptureStderr();
  // Two opens give two refusals, yet the captured text below holds one message.
  EXPECT_EQ(viOpenDefaultRM(&rm), VI_ERROR_INV_SETUP);
  EXPECT_EQ(viOpenDefaultRM(&rm), VI_ERROR_INV_SETUP);
  // The message has the library's prefix, the path, the line number, the offending value and a
  // list of speeds.
  EXPECT_EQ(GetCapturedStderr(), "benchfw VISA: " + path_ +
                                     ":4: line 4 sets baud to \"fast\", which is not a line speed "
                                     "(9600, 19200, 38400, 57600, 115200, 230400, 460800, "
                                     "921600...)\n");
  // Once the file is rewritten valid, the next resource manager opens and nothing more goes to
  // standard error.
  write("[aliases]\nbench7 = TCPIP0::10.0.0.7::hislip0::INSTR\n");
  CaptureStderr();
  openRm();
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(ConfigurationFile, UnreadableFileIsRefused) {
  // A directory at the file's path cannot be read as a configuration, and the library refuses it
  // with its own message.
  std::filesystem::create_directory(path_);  // a folder where the file should be
  useConfigurationFileForTests(path_);
  ViSession rm = VI_NULL;
  CaptureStderr();
  EXPECT_EQ(viOpenDefaultRM(&rm), VI_ERROR_INV_SETUP);
  EXPECT_EQ(GetCapturedStderr(), "benchfw VISA: " + path_ + " is not a regular file\n");
}

// An alias stands for its resource wherever a resource name goes, in any
// case; the full name knows its alias back.
TEST_F(ConfigurationFile, AliasesInParseFindAndOpen) {
  // The pseudo-terminal gives a serial resource that viOpen can really open, used as an alias's
  // target.
  PseudoTerminal line;
  write("[aliases]\nbench7 = TCPIP0::10.0.0.7::hislip0::INSTR\nline = " + line.resource() + "\n");
  const ViSession rm = openRm();

  ViUInt16 type = 0, number = 9;
  char cls[VI_FIND_BUFLEN], expanded[VI_FIND_BUFLEN], alias[VI_FIND_BUFLEN];
  // Alias lookup ignores case. The alias output echoes the name as given, "BENCH7", not as the
  // file spells it.
  ASSERT_EQ(viParseRsrcEx(rm, "BENCH7", &type, &number, cls, expanded, alias), VI_SUCCESS);
  EXPECT_EQ(type, VI_INTF_TCPIP);
  EXPECT_EQ(number, 0);
  EXPECT_STREQ(cls, "INSTR");
  EXPECT_STREQ(expanded, "TCPIP0::10.0.0.7::hislip0::INSTR");
  EXPECT_STREQ(alias, "BENCH7");
  // The short form expands to the aliased full name, so the reverse lookup returns the alias as
  // the file spells it.
  ASSERT_EQ(viParseRsrcEx(rm, "tcpip::10.0.0.7::hislip0", &type, &number, cls, expanded, alias),
            VI_SUCCESS);
  EXPECT_STREQ(alias, "bench7");
  ASSERT_EQ(viParseRsrcEx(rm, "TCPIP0::10.0.0.8::INSTR", &type, &number, cls, expanded, alias),
            VI_SUCCESS);
  // A resource with no alias gets an empty alias string.
  EXPECT_STREQ(alias, "");
  EXPECT_EQ(viParseRsrc(rm, "bench7", &type, &number), VI_SUCCESS);

  ViFindList list = VI_NULL;
  ViUInt32 count = 0;
  char found[VI_FIND_BUFLEN];
  // The expression matches the alias, but the name listed is the full resource it stands for.
  ASSERT_EQ(viFindRsrc(rm, "bench?", &list, &count, found), VI_SUCCESS);
  EXPECT_EQ(count, 1u);
  EXPECT_STREQ(found, "TCPIP0::10.0.0.7::hislip0::INSTR");
  viClose(list);
  EXPECT_EQ(viFindRsrc(rm, "TCPIP?*hislip?*", &list, &count, found), VI_SUCCESS);
  viClose(list);

  ViSession vi = VI_NULL;
  // "Line" reaches the alias "line" regardless of case. The session's VI_ATTR_RSRC_NAME then holds
  // the full resource.
  ASSERT_EQ(viOpen(rm, "Line", VI_NULL, 0, &vi), VI_SUCCESS);
  char name[VI_FIND_BUFLEN];
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_NAME, name), VI_SUCCESS);
  EXPECT_EQ(std::string(name), line.resource());
  viClose(vi);
  EXPECT_EQ(viOpen(rm, "nosuchalias", VI_NULL, 0, &vi), VI_ERROR_INV_RSRC_NAME);
}

// The value starts zeroed, and a failed read prints the attribute code in hex.
template <typename T>
T attribute(ViSession vi, ViAttr attr) {
  T value{};
  EXPECT_EQ(viGetAttribute(vi, attr, &value), VI_SUCCESS) << std::hex << attr;
  return value;
}

speed_t lineSpeed(const PseudoTerminal& line) {
  // The terminal is opened a second time by path. O_NOCTTY keeps it from becoming the test's
  // controlling terminal, and O_NONBLOCK keeps the open from waiting.
  FileDescriptor fd(::open(line.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  termios t{};
  EXPECT_EQ(::tcgetattr(fd.get(), &t), 0);
  // The output speed read here is the one the library set on the device.
  return cfgetospeed(&t);
}

// A serial line's section gives its sessions their defaults, on the
// terminal itself; other lines keep VISA's.
TEST_F(ConfigurationFile, LineSettingsAreTheSessionsDefaults) {
  PseudoTerminal configured, other;
  // The section header is the ASRL<device>::INSTR form, with the pseudo-terminal's path as the
  // device.
  write("[ASRL" + configured.path() +
        "::INSTR]\nbaud = 115200\nflow_control = xon_xoff\n"
        "end_in = none\nend_out = termchar\n");
  const ViSession rm = openRm();
  ViSession vi = VI_NULL;
  ASSERT_EQ(viOpen(rm, configured.resource().c_str(), VI_NULL, 0, &vi), VI_SUCCESS);
  EXPECT_EQ(attribute<ViUInt32>(vi, VI_ATTR_ASRL_BAUD), 115200u);
  EXPECT_EQ(attribute<ViUInt16>(vi, VI_ATTR_ASRL_FLOW_CNTRL), VI_ASRL_FLOW_XON_XOFF);
  EXPECT_EQ(attribute<ViUInt16>(vi, VI_ATTR_ASRL_END_IN), VI_ASRL_END_NONE);
  EXPECT_EQ(attribute<ViUInt16>(vi, VI_ATTR_ASRL_END_OUT), VI_ASRL_END_TERMCHAR);
  // Parity is not in the section, so it keeps VISA's default of none.
  EXPECT_EQ(attribute<ViUInt16>(vi, VI_ATTR_ASRL_PARITY), VI_ASRL_PAR_NONE);
  // The baud reaches the device itself, not only the session's attribute.
  EXPECT_EQ(lineSpeed(configured), B115200);
  viClose(vi);

  ASSERT_EQ(viOpen(rm, other.resource().c_str(), VI_NULL, 0, &vi), VI_SUCCESS);
  // A line with no section opens at 9600.
  EXPECT_EQ(attribute<ViUInt32>(vi, VI_ATTR_ASRL_BAUD), 9600u);
  viClose(vi);
}

// A setting the port cannot keep (a pseudo-terminal has no parity) fails
// the open rather than running the line otherwise than configured.
TEST_F(ConfigurationFile, SettingThePortDoesNotTakeFailsTheOpen) {
  PseudoTerminal line;
  // The bare path form of section header is used here.
  write("[" + line.path() + "]\nparity = even\n");
  const ViSession rm = openRm();
  // Starts non-null so the check below shows that a failed viOpen writes VI_NULL.
  ViSession vi = 5;
  CaptureStderr();
  EXPECT_EQ(viOpen(rm, line.resource().c_str(), VI_NULL, 0, &vi), VI_ERROR_INV_SETUP);
  EXPECT_EQ(viOpen(rm, line.resource().c_str(), VI_NULL, 0, &vi), VI_ERROR_INV_SETUP);
  EXPECT_EQ(vi, static_cast<ViSession>(VI_NULL));
  // Two failed opens leave a single message, naming the configuration file, the device and the
  // setting.
  EXPECT_EQ(GetCapturedStderr(),
            "benchfw VISA: " + path_ + ": " + line.path() + " does not take its parity (2)\n");
}

}  // namespace
}  // namespace benchfw::visa
