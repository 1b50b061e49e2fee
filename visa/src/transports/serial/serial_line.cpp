#include "transports/serial/serial_line.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <string_view>

namespace benchfw::visa {
namespace {

struct Speed {
  ViUInt32 baud;
  speed_t code;
};

// The speeds the terminal interface has codes for.
constexpr std::array<Speed, 30> kSpeeds = {{
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
}};

bool speedCode(ViUInt32 baud, speed_t* code) {
  for (const Speed& s : kSpeeds) {
    if (s.baud == baud) {
      *code = s.code;
      return true;
    }
  }
  return false;
}

// The termios for `settings` on top of what the terminal has.
bool describe(const LineSettings& s, termios* t) {
  speed_t speed = 0;
  if (!speedCode(s.baud, &speed) || s.dataBits < 5 || s.dataBits > 8) return false;
  cfmakeraw(t);
  // cfmakeraw leaves these: parity checking and marking (which would turn
  // a 0xFF into two), and the sending of XON/XOFF when the input fills.
  t->c_iflag &= ~(INPCK | IGNPAR | PARMRK | IXOFF | IXANY | IMAXBEL);
  t->c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  // Modem status lines are not ours to wait for; the receiver is on.
  t->c_cflag |= CLOCAL | CREAD;
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  t->c_cflag |= kSizes[s.dataBits - 5];
  switch (s.parity) {
    case VI_ASRL_PAR_NONE: break;
    case VI_ASRL_PAR_ODD: t->c_cflag |= PARENB | PARODD; break;
    case VI_ASRL_PAR_EVEN: t->c_cflag |= PARENB; break;
    case VI_ASRL_PAR_MARK: t->c_cflag |= PARENB | CMSPAR | PARODD; break;
    case VI_ASRL_PAR_SPACE: t->c_cflag |= PARENB | CMSPAR; break;
    default: return false;
  }
  if (s.stopBits == VI_ASRL_STOP_TWO) {
    t->c_cflag |= CSTOPB;
  } else if (s.stopBits != VI_ASRL_STOP_ONE) {
    return false;  // 1.5 stop bits: no termios form
  }
  if (s.flow & ~(VI_ASRL_FLOW_XON_XOFF | VI_ASRL_FLOW_RTS_CTS)) return false;  // DTR/DSR
  if (s.flow & VI_ASRL_FLOW_XON_XOFF) t->c_iflag |= IXON | IXOFF;
  if (s.flow & VI_ASRL_FLOW_RTS_CTS) t->c_cflag |= CRTSCTS;
  // Reads return at once; poll does the waiting.
  t->c_cc[VMIN] = 0;
  t->c_cc[VTIME] = 0;
  cfsetispeed(t, speed);
  cfsetospeed(t, speed);
  return true;
}

// tcsetattr succeeds when any part of a change took; what matters is that
// all of it did.
bool took(const termios& wanted, const termios& got) {
  constexpr tcflag_t kInput =
      IXON | IXOFF | IXANY | INPCK | PARMRK | ISTRIP | ICRNL | INLCR | IGNCR;
  constexpr tcflag_t kControl =
      CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CLOCAL | CREAD;
  constexpr tcflag_t kLocal = ICANON | ECHO | ISIG | IEXTEN;
  return (wanted.c_iflag & kInput) == (got.c_iflag & kInput) &&
         (wanted.c_cflag & kControl) == (got.c_cflag & kControl) &&
         (wanted.c_lflag & kLocal) == (got.c_lflag & kLocal) &&
         (wanted.c_oflag & OPOST) == (got.c_oflag & OPOST) &&
         cfgetispeed(&wanted) == cfgetispeed(&got) && cfgetospeed(&wanted) == cfgetospeed(&got) &&
         got.c_cc[VMIN] == 0 && got.c_cc[VTIME] == 0;
}

// Unix98 pseudo-terminal slaves (/dev/pts/N) have majors 136 to 143 and no
// entry in /sys.
constexpr unsigned kPtySlaveMajor = 136;
constexpr unsigned kPtySlaveMajors = 8;

// Terminals that are no line to an instrument: major 5 holds /dev/tty
// (whichever terminal controls the opening process), /dev/console,
// /dev/ptmx (each open makes a new pseudo-terminal) and /dev/ttyprintk;
// major 4 below minor 64 the virtual consoles (/dev/tty0: the one in
// front). Major 4 from minor 64 on are the UARTs, /dev/ttyS*.
constexpr unsigned kAliasMajor = 5;
constexpr unsigned kConsoleMajor = 4;
constexpr unsigned kFirstUartMinor = 64;

bool standsForAnotherTerminal(unsigned major, unsigned minor) {
  return major == kAliasMajor || (major == kConsoleMajor && minor < kFirstUartMinor);
}

}  // namespace

ViStatus applyLine(int fd, const LineSettings& settings) {
  termios before{};
  if (::tcgetattr(fd, &before) != 0) return VI_ERROR_IO;
  termios wanted = before;
  if (!describe(settings, &wanted)) return VI_ERROR_NSUP_ATTR_STATE;
  termios got{};
  if (::tcsetattr(fd, TCSANOW, &wanted) == 0 && ::tcgetattr(fd, &got) == 0 && took(wanted, got)) {
    return VI_SUCCESS;
  }
  ::tcsetattr(fd, TCSANOW, &before);
  return VI_ERROR_NSUP_ATTR_STATE;
}

bool isLineSpeed(ViUInt32 baud) {
  speed_t unused = 0;
  return speedCode(baud, &unused);
}

bool isTerminalDevice(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned major = ::major(st.st_rdev);
  if (standsForAnotherTerminal(major, ::minor(st.st_rdev))) return false;
  if (major >= kPtySlaveMajor && major < kPtySlaveMajor + kPtySlaveMajors) return true;
  const std::string device = "/sys/dev/char/" + std::to_string(major) + ":" +
                             std::to_string(::minor(st.st_rdev)) + "/subsystem";
  char target[PATH_MAX];
  const ssize_t n = ::readlink(device.c_str(), target, sizeof target - 1);
  if (n < 0) {
    // Without /sys there is nothing to tell by before opening; the open
    // still insists on a terminal.
    return ::access("/sys/dev/char", F_OK) != 0;
  }
  const std::string_view link(target, static_cast<std::size_t>(n));
  return link.size() >= 4 && link.substr(link.size() - 4) == "/tty";
}

}  // namespace benchfw::visa
