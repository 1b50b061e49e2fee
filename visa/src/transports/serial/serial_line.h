// A serial port's line settings as VISA names them (VI_ATTR_ASRL_*), put on
// the terminal through termios; which paths name a terminal; and the
// serial transport made on a terminal already open, for tests and fuzzing.
#ifndef BENCHFW_VISA_SERIAL_LINE_H
#define BENCHFW_VISA_SERIAL_LINE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "io/file_descriptor.h"
#include "transports/transport.h"
#include "visa.h"

namespace benchfw::visa {

// The VISA defaults: 9600 baud, 8N1, no flow control.
struct LineSettings {
  ViUInt32 baud = 9600;
  ViUInt16 dataBits = 8;                 // 5 to 8
  ViUInt16 parity = VI_ASRL_PAR_NONE;    // VI_ASRL_PAR_*
  ViUInt16 stopBits = VI_ASRL_STOP_ONE;  // VI_ASRL_STOP_ONE or _TWO
  ViUInt16 flow = VI_ASRL_FLOW_NONE;     // VI_ASRL_FLOW_XON_XOFF | _RTS_CTS
};

// Puts the terminal in raw mode with these settings, at once: bytes still
// queued for sending would go at the new settings, so the caller waits
// for them to leave first (the serial transport does, with a bound). A
// setting that the terminal does not take (a speed, or a parity it lacks;
// a pseudo-terminal keeps no parity and always 8 data bits) leaves the
// terminal as it was: VI_ERROR_NSUP_ATTR_STATE, as for one that VISA or
// Linux does not know (1.5 stop bits, DTR/DSR flow control).
ViStatus applyLine(int fd, const LineSettings& settings);

// True for a speed the terminal interface has a code for (9600, 115200...).
bool isLineSpeed(ViUInt32 baud);

// True when `path` names a terminal device that can be a line to an
// instrument: a character device of the kernel's tty class, or a pseudo-
// terminal's slave; not one of the terminals that stand for something
// else (/dev/tty, /dev/console, /dev/ptmx, the virtual consoles). Checked
// before opening, since opening some other devices already does something
// (a watchdog starts counting down, /dev/ptmx makes a new pseudo-terminal).
bool isTerminalDevice(const std::string& path);

// Counts of receive errors a serial port has seen (TIOCGICOUNT).
struct LineErrorCounts {
  std::uint64_t parity = 0;
  std::uint64_t framing = 0;
  std::uint64_t overrun = 0;
};
// Reads them for a terminal's descriptor; false when it keeps none.
using LineErrorCounter = std::function<bool(int fd, LineErrorCounts* counts)>;

// How many bytes written to a terminal have not left the port yet: the
// kernel's queue (TIOCOUTQ), plus one while the UART's transmitter still
// holds some (TIOCSERGETLSR, where the port tells). False when it cannot
// be told. A pseudo-terminal never holds any: what its slave writes is in
// the master's input at once.
using OutputQueueProbe = std::function<bool(int fd, std::size_t* unsent)>;

// What the transport asks the port about, beside reading and writing;
// each empty probe is the port's own ioctl.
struct PortProbes {
  LineErrorCounter errors;
  OutputQueueProbe unsent;
};

}  // namespace benchfw::visa

#endif
