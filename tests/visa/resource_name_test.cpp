/*
 * Tests the resource-name parser and what viOpen does with each name. Each test walks a table of
 * names through parseResourceName and checks the fields it fills in, such as kind, board, host,
 * port and device, plus the per-interface fields for serial, GPIB and USB. Further tests check the
 * 16-bit board limit, a long list of refused names and the 255-character length limit. The last
 * test sends names through viOpenDefaultRM and viOpen, so each kind of name is seen to reach the
 * right status without any instrument present.
 */
#include <gtest/gtest.h>

#include <optional>

#include "core/resource_name.h"
#include "visa.h"

namespace benchfw::visa {
namespace {

using Kind = ResourceName::Kind;

// One accepted name and the parts expected from it. Host and device are compared as strings, so ""
// means the parser must leave that part empty, and port 0 is expected wherever the kind carries no
// port.
struct Accepted {
  const char* text;
  Kind kind;
  unsigned board;
  const char* host;
  std::uint16_t port;
  const char* device;
};

// Shows that a bracketed IPv6 host is stored without its brackets, and that an unbracketed one
// such as "fe80::1" is still split off correctly, because the port and class are read from the
// end. The row "TCPIP0::::1::5025::SOCKET" yields host "::1". A hislip device with no port gets
// 4880, while ",4881" inside the device name sets the port.
TEST(ResourceName, AcceptedFormsAndTheirParts) {
  const Accepted cases[] = {
      {"TCPIP0::192.168.1.20::5025::SOCKET", Kind::socket, 0, "192.168.1.20", 5025, ""},
      {"tcpip::scope.lab::5025::socket", Kind::socket, 0, "scope.lab", 5025, ""},
      {"TCPIP3::[fe80::1%eth0]::65535::SOCKET", Kind::socket, 3, "fe80::1%eth0", 65535, ""},
      {"TCPIP0::[::1]::5025::SOCKET", Kind::socket, 0, "::1", 5025, ""},
      {"TCPIP0::fe80::1::5025::SOCKET", Kind::socket, 0, "fe80::1", 5025, ""},
      {"TCPIP0::::1::5025::SOCKET", Kind::socket, 0, "::1", 5025, ""},
      {"TCPIP::10.0.0.5", Kind::vxi11, 0, "10.0.0.5", 0, "inst0"},
      {"TCPIP0::10.0.0.5::INSTR", Kind::vxi11, 0, "10.0.0.5", 0, "inst0"},
      {"TCPIP1::dmm::inst1::instr", Kind::vxi11, 1, "dmm", 0, "inst1"},
      {"TCPIP0::gw::gpib0,7::INSTR", Kind::vxi11, 0, "gw", 0, "gpib0,7"},
      // The class omitted: a VXI-11 device named "5025", not a socket.
      {"TCPIP0::10.0.0.5::5025", Kind::vxi11, 0, "10.0.0.5", 0, "5025"},
      {"TCPIP0::fe80::1::INSTR", Kind::vxi11, 0, "fe80::1", 0, "inst0"},
      {"TCPIP0::[fe80::2]::inst0::INSTR", Kind::vxi11, 0, "fe80::2", 0, "inst0"},
      {"TCPIP0::10.0.0.5::hislip0::INSTR", Kind::hislip, 0, "10.0.0.5", 4880, "hislip0"},
      {"TCPIP0::10.0.0.5::HiSLIP0,4881", Kind::hislip, 0, "10.0.0.5", 4881, "HiSLIP0,4881"},
      {"GPIB0::5::INSTR", Kind::gpib, 0, "", 0, ""},
      {"gpib1::5::3::INSTR", Kind::gpib, 1, "", 0, ""},
      {"USB0::0x1234::0x5678::SN42::INSTR", Kind::usbtmc, 0, "", 0, ""},
      {"ASRL1::INSTR", Kind::serial, 1, "", 0, ""},
      {"VXI0::1::INSTR", Kind::otherInterface, 0, "", 0, ""},
      {"GPIB-VXI0::3::INSTR", Kind::otherInterface, 0, "", 0, ""},
      // Every class of the standard grammar parses, served or not.
      {"GPIB0::30", Kind::gpib, 0, "", 0, ""},
      {"GPIB2::INTFC", Kind::otherInterface, 2, "", 0, ""},
      {"gpib::servant", Kind::otherInterface, 0, "", 0, ""},
      {"VXI::MEMACC", Kind::otherInterface, 0, "", 0, ""},
      {"VXI0::BACKPLANE", Kind::otherInterface, 0, "", 0, ""},
      {"VXI0::255::BACKPLANE", Kind::otherInterface, 0, "", 0, ""},
      {"VXI1::SERVANT", Kind::otherInterface, 1, "", 0, ""},
      {"GPIB-VXI::MEMACC", Kind::otherInterface, 0, "", 0, ""},
      {"GPIB-VXI0::7::BACKPLANE", Kind::otherInterface, 0, "", 0, ""},
      {"ASRL", Kind::serial, 0, "", 0, ""},
      {"ASRL7", Kind::serial, 7, "", 0, ""},
      {"USB::4660::22136::SN42", Kind::usbtmc, 0, "", 0, ""},
      {"USB0::0x1234::0x5678::SN42::0::INSTR", Kind::usbtmc, 0, "", 0, ""},
      {"USB0::0x1234::0x5678::SN42::RAW", Kind::otherInterface, 0, "", 0, ""},
      {"USB1::0xFFFF::0x0001::A-1.b::3::RAW", Kind::otherInterface, 1, "", 0, ""},
      {"PXI0::3::INSTR", Kind::otherInterface, 0, "", 0, ""},
      {"PXI0::3::1", Kind::otherInterface, 0, "", 0, ""},
      {"PXI0::2-12.1::INSTR", Kind::otherInterface, 0, "", 0, ""},
      {"PXI0::CHASSIS1::SLOT4::FUNC0::INSTR", Kind::otherInterface, 0, "", 0, ""},
      {"PXI0::CHASSIS1::SLOT4", Kind::otherInterface, 0, "", 0, ""},
      {"PXI0::MEMACC", Kind::otherInterface, 0, "", 0, ""},
      {"PXI0::1::BACKPLANE", Kind::otherInterface, 0, "", 0, ""},
      // A LAN/USB gateway names its devices with "::" inside brackets.
      {"TCPIP0::gw::usb0[2391::1031::MY123::0]::INSTR", Kind::vxi11, 0, "gw", 0,
       "usb0[2391::1031::MY123::0]"},
      {"TCPIP0::host-2.lab_1::5025::SOCKET", Kind::socket, 0, "host-2.lab_1", 5025, ""},
  };
  // SCOPED_TRACE labels any failure with the row's text. The ASSERT_EQ on the parse result returns
  // from the whole test, so the rows after a first unparsed name go unchecked.
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.text);
    ResourceName name;
    ASSERT_EQ(parseResourceName(c.text, &name), VI_SUCCESS);
    EXPECT_EQ(name.kind, c.kind);
    EXPECT_EQ(name.board, c.board);
    EXPECT_EQ(name.host, c.host);
    EXPECT_EQ(name.port, c.port);
    EXPECT_EQ(name.device, c.device);
    // canonical must equal the input exactly, with its case and short form kept as given. For
    // example, "tcpip::scope.lab::5025::socket" stays lowercase and stays without a board number.
    EXPECT_EQ(name.canonical, c.text);
  }
}

// A serial port by number (ASRLn is /dev/ttyS<n-1>, as COMn is on the PC)
// or by its device's path, which keeps its case.
TEST(ResourceName, SerialPorts) {
  const struct {
    const char* text;
    const char* device;
  } cases[] = {
      {"ASRL1::INSTR", "/dev/ttyS0"},
      {"asrl4", "/dev/ttyS3"},
      {"ASRL0::INSTR", ""},
      {"ASRL/dev/ttyUSB0::INSTR", "/dev/ttyUSB0"},
      {"asrl/dev/pts/3", "/dev/pts/3"},
      {"ASRL/dev/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0::INSTR",
       "/dev/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0"},
      {"ASRL/tmp/ttyV0::INSTR", "/tmp/ttyV0"},
  };
  // Number n maps to /dev/ttyS(n-1), so "asrl4" gives /dev/ttyS3. "ASRL0" parses but gets an empty
  // serialDevice, because no ttyS has index -1. A path is kept byte for byte, case included.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ResourceName name;
    ASSERT_EQ(parseResourceName(c.text, &name), VI_SUCCESS);
    EXPECT_EQ(name.kind, Kind::serial);
    EXPECT_EQ(name.serialDevice, c.device);
  }
}

// A GPIB device's addresses: primary, and secondary when given.
TEST(ResourceName, GpibAddresses) {
  // secondary is std::optional, so a name with only a primary address must leave it empty rather
  // than set to 0. "gpib2::30::0" shows that 0 is a real secondary address. "017" reads as decimal
  // 17, not octal.
  const struct {
    const char* text;
    unsigned board;
    unsigned primary;
    std::optional<unsigned> secondary;
  } cases[] = {
      {"GPIB0::17::INSTR", 0, 17, std::nullopt},
      {"GPIB::0", 0, 0, std::nullopt},
      {"gpib2::30::0", 2, 30, 0u},
      {"GPIB0::017::30::instr", 0, 17, 30u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ResourceName name;
    ASSERT_EQ(parseResourceName(c.text, &name), VI_SUCCESS);
    EXPECT_EQ(name.kind, Kind::gpib);
    EXPECT_EQ(name.board, c.board);
    EXPECT_EQ(name.primaryAddress, c.primary);
    EXPECT_EQ(name.secondaryAddress, c.secondary);
  }
  // An interface name parses, but as otherInterface rather than gpib, so it is never treated as a
  // device address.
  ResourceName name;
  ASSERT_EQ(parseResourceName("GPIB0::INTFC", &name), VI_SUCCESS);
  EXPECT_EQ(name.kind, Kind::otherInterface) << "the interface itself is not served";
}

TEST(ResourceName, UsbInstrumentFields) {
  struct Usb {
    const char* text;
    std::uint16_t vendor;
    std::uint16_t product;
    const char* serial;
    int interface;
  };
  // Vendor and product take hex with a 0x or 0X prefix in any letter case, or plain decimal: 4660
  // and 22136 are 0x1234 and 0x5678. usbInterface is -1 when the name gives no interface number,
  // and 0 when it gives 0.
  const Usb cases[] = {
      {"USB0::0x1234::0x5678::SN000123::INSTR", 0x1234, 0x5678, "SN000123", -1},
      {"usb::4660::22136::sn42", 4660, 22136, "sn42", -1},  // decimal; serial kept as given
      {"USB1::0XabCD::0x1::A-1.b::3::INSTR", 0xABCD, 0x0001, "A-1.b", 3},
      {"USB0::65535::0::X::0", 65535, 0, "X", 0},
  };
  for (const Usb& c : cases) {
    SCOPED_TRACE(c.text);
    ResourceName name;
    ASSERT_EQ(parseResourceName(c.text, &name), VI_SUCCESS);
    EXPECT_EQ(name.kind, Kind::usbtmc);
    EXPECT_EQ(name.usbVendor, c.vendor);
    EXPECT_EQ(name.usbProduct, c.product);
    EXPECT_EQ(name.usbSerial, c.serial);
    EXPECT_EQ(name.usbInterface, c.interface);
  }
}

// A board number is what VI_ATTR_INTF_NUM and viParseRsrc report in 16
// bits: one that does not fit is refused, never cut down to another board.
TEST(ResourceName, BoardNumbersFitSixteenBits) {
  // Only the value is bounded, not the digit count. "GPIB00017" parses to board 17, while 65536
  // and above are refused for every interface listed.
  const struct {
    const char* text;
    ViStatus status;
    unsigned board;
  } cases[] = {
      {"TCPIP65535::h::5025::SOCKET", VI_SUCCESS, 65535},
      {"TCPIP65536::h::5025::SOCKET", VI_ERROR_INV_RSRC_NAME, 0},
      {"TCPIP99999::h::inst0::INSTR", VI_ERROR_INV_RSRC_NAME, 0},
      {"ASRL65535::INSTR", VI_SUCCESS, 65535},
      {"ASRL65537::INSTR", VI_ERROR_INV_RSRC_NAME, 0},
      {"GPIB70000::5::INSTR", VI_ERROR_INV_RSRC_NAME, 0},
      {"USB65536::0x1234::0x5678::SN42::INSTR", VI_ERROR_INV_RSRC_NAME, 0},
      {"VXI100000::1::INSTR", VI_ERROR_INV_RSRC_NAME, 0},
      {"GPIB00017::5::INSTR", VI_SUCCESS, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ResourceName name;
    // For refused names only the status is checked, since no board value is expected from a failed
    // parse.
    ASSERT_EQ(parseResourceName(c.text, &name), c.status);
    if (c.status == VI_SUCCESS) {
      EXPECT_EQ(name.board, c.board);
    }
  }
}

TEST(ResourceName, MalformedNamesDoNotParse) {
  // Every entry must give VI_ERROR_INV_RSRC_NAME. That includes a leading space, trailing
  // segments, IPv4 forms other than four decimal octets, and bracket or colon mistakes inside the
  // device part.
  const char* cases[] = {
      "",
      "TCPIP0::10.0.0.5::SOCKET",      // no port
      "TCPIP0::10.0.0.5::x1::SOCKET",  // port not a number
      "TCPIP0::10.0.0.5::0::SOCKET",   // port out of range
      "TCPIP0::10.0.0.5::65536::SOCKET",
      "TCPIP0::10.0.0.5::-1::SOCKET",
      "TCPIP0::::5025::SOCKET",            // empty host
      "TCPIP0::[10.0.0.5]::5025::SOCKET",  // brackets hold only IPv6
      "TCPIP0::[fe80::1::5025::SOCKET",
      "TCPIP0::host name::5025::SOCKET",
      "TCPIP0::h::5025::SOCKET::extra",
      "TCPIPx::h::5025::SOCKET",
      "TCPIP0",
      "TCPIP0::INSTR",
      "TCPIP0::h::inst0::INSTR::more",
      "FOO0::1::INSTR",
      "GPIB0::::INSTR",
      " TCPIP0::h::5025::SOCKET",
      // IPv4 only as a dotted quad: none of the C library's legacy forms.
      "TCPIP0::2130706433::5025::SOCKET",
      "TCPIP0::0x7f.1::5025::SOCKET",
      "TCPIP0::0x7f000001::5025::SOCKET",
      "TCPIP0::127.1::inst0::INSTR",
      "TCPIP0::0177.0.0.1::5025::SOCKET",
      "TCPIP0::256.0.0.1::5025::SOCKET",
      "TCPIP0::1.2.3.4.5::5025::SOCKET",
      "TCPIP0::a..b::5025::SOCKET",
      "TCPIP0::127.0.0.1:::INSTR",  // device ":INSTR"
      "TCPIP0::h::inst0:::INSTR",
      "TCPIP0::h::usb0[1::2::INSTR",  // unbalanced bracket
      // The other interfaces, against their grammar.
      "ASRL1::INSTR::junk::x",
      "ASRL1::junk",
      "ASRL1::5::INSTR",
      "ASRL/::INSTR",          // no path
      "ASRLdev/ttyS0::INSTR",  // not absolute
      "ASRL/dev/tty USB0::INSTR",
      "ASRL/dev/ttyUSB0::1::INSTR",
      "ASRL/dev/ttyUSB0::SOCKET",
      "ASRL1/dev/ttyUSB0::INSTR",
      "GPIB0::INTFC::x",
      "GPIB0::5::INTFC",
      "GPIB0::31::INSTR",  // primary addresses are 0 to 30
      "GPIB0::5::31",
      "GPIB0::x::INSTR",
      "GPIB0::5::3::4::INSTR",
      "GPIB",
      "GPIB0::RAW",
      "VXI0::256::INSTR",
      "VXI0::1::2::BACKPLANE",
      "USB0::0x1234::INSTR",
      "USB0::0x12345::0x5678::SN42::INSTR",
      "USB0::0x1234::0x5678::SN42::256::INSTR",
      "USB0::0x1234::0x5678::SN42::0::x::INSTR",
      "USB0::0xZZ::0x5678::SN42::INSTR",
      "PXI0::CHASSIS1::INSTR",
      "PXI0::1-2-3::INSTR",
      "PXI0::MEMACC::1",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    ResourceName name;
    EXPECT_EQ(parseResourceName(text, &name), VI_ERROR_INV_RSRC_NAME);
  }
  // A null name with a null output must return the error, not dereference either pointer.
  EXPECT_EQ(parseResourceName(nullptr, nullptr), VI_ERROR_INV_RSRC_NAME);
  // VISA hands resource names back in 256-byte buffers: a longer one could
  // never be reported whole, as given or written out in full (viParseRsrcEx).
  ResourceName name;
  // "TCPIP0::h::" is 11 characters and "::INSTR" is 7, so a 237-character device makes the name
  // exactly 255 long. It is accepted, and its expanded form is the same text because the class is
  // already there. One more 'd' makes 256, which is refused.
  const std::string device(255 - 11 - 7, 'd');
  const std::string longest = "TCPIP0::h::" + device + "::INSTR";
  EXPECT_EQ(parseResourceName(longest.c_str(), &name), VI_SUCCESS);
  EXPECT_EQ(name.expanded, longest);
  EXPECT_EQ(parseResourceName(("TCPIP0::h::d" + device + "::INSTR").c_str(), &name),
            VI_ERROR_INV_RSRC_NAME);
  // 255 characters as given, but not once the class is added.
  EXPECT_EQ(parseResourceName(("TCPIP0::h::" + std::string(244, 'd')).c_str(), &name),
            VI_ERROR_INV_RSRC_NAME);
}

// What viOpen makes of each kind of name, with nothing of ours listening.
TEST(ResourceName, OpenOutcomes) {
  // Separates three groups of status. A bad name gives INV_RSRC_NAME before anything is opened. A
  // valid name with no device gives RSRC_NFOUND, or LIBRARY_NFOUND for GPIB. A class with no
  // transport behind it gives NSUP_OPER.
  struct Case {
    const char* text;
    ViStatus status;
  } cases[] = {
      {"TCPIP0::10.0.0.5::x1::SOCKET", VI_ERROR_INV_RSRC_NAME},
      {"TCPIP0::10.0.0.5::hislip0,::INSTR", VI_ERROR_INV_RSRC_NAME},
      {"TCPIP0::10.0.0.5::hislip0,0::INSTR", VI_ERROR_INV_RSRC_NAME},
      {"TCPIP0::10.0.0.5::hislip0,65536::INSTR", VI_ERROR_INV_RSRC_NAME},
      {"TCPIP0::10.0.0.5::hislip0,48x0::INSTR", VI_ERROR_INV_RSRC_NAME},
      {"FOO0::1::INSTR", VI_ERROR_INV_RSRC_NAME},
      // The GPIB driver's library is not part of the distribution (and not
      // on the test's library path): tests/gpib goes further.
      {"GPIB0::5::INSTR", VI_ERROR_LIBRARY_NFOUND},
      {"USB0::0x1234::0x5678::SN42::INSTR", VI_ERROR_RSRC_NFOUND},
      {"ASRL0::INSTR", VI_ERROR_RSRC_NFOUND},          // no port has number 0
      {"ASRL/dev/null::INSTR", VI_ERROR_RSRC_NFOUND},  // no terminal
      {"ASRL/no/such/port::INSTR", VI_ERROR_RSRC_NFOUND},
      {"TCPIP0::127.0.0.1::hislip0::INSTR", VI_ERROR_RSRC_NFOUND},
      // Classes no transport here serves: never openable, unlike an absent device.
      {"GPIB0::INTFC", VI_ERROR_NSUP_OPER},
      {"USB0::0x1234::0x5678::SN42::RAW", VI_ERROR_NSUP_OPER},
      {"VXI0::1::INSTR", VI_ERROR_NSUP_OPER},
      {"ASRL1::INSTR::junk::x", VI_ERROR_INV_RSRC_NAME},
      {"TCPIP0::2130706433::5025::SOCKET", VI_ERROR_INV_RSRC_NAME},
      {"TCPIP0::127.0.0.1:::INSTR", VI_ERROR_INV_RSRC_NAME},
  };
  // A single resource manager serves every row, and it is closed after the loop.
  ViSession rm = VI_NULL;
  ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // vi starts as a nonzero value, so the check below catches a failed viOpen that leaves the
    // output untouched instead of setting it to VI_NULL.
    ViSession vi = 12345;
    // The 100 ms open timeout keeps the network rows short, because nothing listens at these
    // addresses.
    EXPECT_EQ(viOpen(rm, c.text, VI_EXCLUSIVE_LOCK, 100, &vi), c.status);
    EXPECT_EQ(vi, static_cast<ViSession>(VI_NULL));
  }
  viClose(rm);
}

}  // namespace
}  // namespace benchfw::visa
