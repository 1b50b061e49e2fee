// A serial line (RS-232, a USB-serial adapter, a pseudo-terminal): ASRL
// resources, through the terminal interface (termios).
//
// The terminal runs raw: no canonical mode, no echo, no translation of
// carriage returns or line feeds, no software flow control unless asked
// for, no marking of bad bytes. An image travels as a binary block, and
// every byte of it must arrive as it was sent (0x11 and 0x13 are XON and
// XOFF, 0x0D a carriage return, 0xFF the start of a parity mark, to a
// terminal that is not raw). Reads poll with VMIN and VTIME 0, so every
// wait is the library's own, bounded, and cut off by viClose.
//
// A serial line is framed like a raw socket: a reply ends at the
// termination character (VI_ATTR_ASRL_END_IN), the status byte is asked
// for with "*STB?" and the termination character (line_input.h), and a
// clear empties the terminal's queues in both directions.
//
// A write returns once the kernel has taken its bytes; on a real port they
// leave at the line's speed after that, or later still while the far end
// holds them back (XOFF, CTS). viFlush(VI_IO_OUT_BUF) waits until they have
// left, and so does a change of the line's settings before it is made: an
// instrument told to change its speed must hear the whole of that command
// at the old one. Both waits watch the port's queue (TIOCOUTQ) rather than
// sit in tcdrain, which has no bound: a line whose far end never lets the
// bytes go ends the wait at its time-out. Unlike a socket it cannot be reconnected, so
// after a status poll given up on (its reply may still come) the line is
// out of step until the instrument has been heard to fall quiet: the next
// poll drops whatever arrived meanwhile, and after its own reply waits a
// short while for a late one (the instrument answers in order, and one
// that has just answered answers anything still owed promptly); a clear
// waits for the same quiet.
//
// Parity, framing and overrun errors are not marked in the byte stream
// (PARMRK would double every 0xFF of an image, and still could not tell a
// parity error from a framing error, nor report an overrun). They are read
// from the port's error counters (TIOCGICOUNT) after each read: a count
// that went up ends that read with VI_ERROR_ASRL_PARITY, _FRAMING or
// _OVERRUN; the bytes stay for the next read. A port that keeps no
// counters (a pseudo-terminal) reports none.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <linux/serial.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/attribute_value.h"
#include "core/config_file.h"
#include "io/cancel_signal.h"
#include "transports/line_input.h"
#include "transports/serial/serial_line.h"
#include "transports/serial/serial_transport.h"
#include "transports/transport.h"

namespace benchfw::visa {
namespace {

// How long the line must stay silent before an out-of-step line counts as
// in step again: an instrument's turn-around, plus a status byte's reply at
// the line's speed.
std::chrono::milliseconds settleTime(ViUInt32 baud) {
  const auto replyMs = (LineInput::kMaxStbReply * 10 * 1000 + baud - 1) / baud;
  return std::chrono::milliseconds(200 + replyMs);
}

// How long `bytes` take to leave at `baud`: at most 12 bits each (start,
// 8 data, parity, 2 stop).
std::chrono::milliseconds sendTime(std::size_t bytes, ViUInt32 baud) {
  const std::uint64_t bits = std::uint64_t{bytes} * 12;
  return std::chrono::milliseconds((bits * 1000 + baud - 1) / baud);
}

ViStatus statusForErrno(int err) {
  switch (err) {
    case EIO:    // hung up, or the master side of a pseudo-terminal closed
    case ENXIO:  // the device went away (a USB adapter unplugged)
    case ENODEV:
    case EPIPE: return VI_ERROR_CONN_LOST;
    default: return VI_ERROR_IO;
  }
}

class SerialTransport final : public Transport, private ByteStream {
 public:
  SerialTransport(FileDescriptor fd, PortProbes probes)
      : fd_(std::move(fd)), counter_(std::move(probes.errors)), unsent_(std::move(probes.unsent)) {
    countsKept_ = counter_(fd_.get(), &seen_);
  }

  bool cancellable() const { return cancel_.valid(); }

  // Whatever waited in the terminal's queues from before is no part of
  // this session (and nothing is left to wait for before the settings
  // change). Then the VISA defaults: 9600 baud, 8 data bits, no parity,
  // one stop bit, no flow control.
  ViStatus start() {
    ::tcflush(fd_.get(), TCIOFLUSH);
    return applyLine(fd_.get(), line_);
  }

  ViStatus write(const ConstBuffer* parts, std::size_t count, bool end, ViUInt32 timeoutMs,
                 std::size_t* sent) override {
    *sent = 0;
    const bool addTerminator = end && endOut_ == VI_ASRL_END_TERMCHAR;
    std::vector<ConstBuffer> all(parts, parts + count);
    std::size_t callers = 0;
    for (const ConstBuffer& part : all) callers += part.size;
    if (addTerminator) all.push_back({&termChar_, 1});
    const ViStatus st = send(all.data(), all.size(), Deadline::forEachWait(timeoutMs), sent);
    *sent = std::min(*sent, callers);
    return st;
  }

  ViStatus read(unsigned char* data, std::size_t capacity, std::size_t* got, bool* end,
                ViUInt32 timeoutMs) override {
    return input_.read(data, capacity, got, end, Deadline::after(timeoutMs));
  }

  ViStatus readStb(ViUInt16* stb, ViUInt32 timeoutMs) override {
    if (protocol_ != VI_PROT_4882_STRS) return VI_ERROR_NSUP_OPER;
    // Out of step, a reply still owed comes before or just after this
    // poll's own: the poll waits for the line to fall quiet behind it.
    const auto settle = outOfStep_ ? settleTime(line_.baud) : std::chrono::milliseconds(0);
    return input_.pollStatusByte(stb, Deadline::after(timeoutMs), !outOfStep_, settle, &outOfStep_);
  }

  // The receive side: what the library holds and what the kernel holds
  // are both dropped; a poll's reply still owed stays owed. The transmit
  // side: dropped, or waited for until it has left the port.
  ViStatus flushIo(ViUInt16 mask, ViUInt32 timeoutMs) override {
    if (mask & (VI_IO_IN_BUF | VI_IO_IN_BUF_DISCARD)) {
      input_.discard();
      if (::tcflush(fd_.get(), TCIFLUSH) != 0) return statusForErrno(errno);
    }
    if ((mask & VI_IO_OUT_BUF_DISCARD) && ::tcflush(fd_.get(), TCOFLUSH) != 0) {
      return statusForErrno(errno);
    }
    if (mask & VI_IO_OUT_BUF) return waitUntilSent(Deadline::after(timeoutMs));
    return VI_SUCCESS;
  }

  ViStatus clear(ViUInt32 timeoutMs) override {
    if (cancel_.raised()) return VI_ERROR_ABORT;
    input_.discard();
    if (::tcflush(fd_.get(), TCIOFLUSH) != 0) return statusForErrno(errno);
    if (!outOfStep_) return VI_SUCCESS;
    const ViStatus st = input_.drainUntilQuiet(settleTime(line_.baud), Deadline::after(timeoutMs));
    if (st == VI_SUCCESS) outOfStep_ = false;
    return st;
  }

  ViStatus setAttribute(ViAttr attr, ViAttrState value) override {
    LineSettings wanted = line_;
    switch (attr) {
      case VI_ATTR_ASRL_BAUD:
        if (value > 0xFFFFFFFFu) return VI_ERROR_NSUP_ATTR_STATE;
        wanted.baud = static_cast<ViUInt32>(value);
        return changeLine(wanted);
      case VI_ATTR_ASRL_DATA_BITS:
        wanted.dataBits = static_cast<ViUInt16>(std::min<ViAttrState>(value, 0xFFFF));
        return changeLine(wanted);
      case VI_ATTR_ASRL_PARITY:
        wanted.parity = static_cast<ViUInt16>(std::min<ViAttrState>(value, 0xFFFF));
        return changeLine(wanted);
      case VI_ATTR_ASRL_STOP_BITS:
        wanted.stopBits = static_cast<ViUInt16>(std::min<ViAttrState>(value, 0xFFFF));
        return changeLine(wanted);
      case VI_ATTR_ASRL_FLOW_CNTRL:
        wanted.flow = static_cast<ViUInt16>(std::min<ViAttrState>(value, 0xFFFF));
        return changeLine(wanted);
      case VI_ATTR_ASRL_END_IN:
        if (value != VI_ASRL_END_NONE && value != VI_ASRL_END_LAST_BIT &&
            value != VI_ASRL_END_TERMCHAR) {
          return VI_ERROR_NSUP_ATTR_STATE;
        }
        endIn_ = static_cast<ViUInt16>(value);
        applyEnds();
        return VI_SUCCESS;
      case VI_ATTR_ASRL_END_OUT:
        if (value != VI_ASRL_END_NONE && value != VI_ASRL_END_TERMCHAR) {
          return VI_ERROR_NSUP_ATTR_STATE;
        }
        endOut_ = static_cast<ViUInt16>(value);
        return VI_SUCCESS;
      case VI_ATTR_IO_PROT:
        if (value != VI_PROT_NORMAL && value != VI_PROT_4882_STRS) return VI_ERROR_NSUP_ATTR_STATE;
        protocol_ = static_cast<ViUInt16>(value);
        return VI_SUCCESS;
      case VI_ATTR_TERMCHAR:  // checked by the session
        termChar_ = static_cast<unsigned char>(value);
        input_.setTerminator(termChar_);
        return VI_SUCCESS;
      case VI_ATTR_TERMCHAR_EN:
        termCharEnabled_ = value == VI_TRUE;
        applyEnds();
        return VI_SUCCESS;
      default: return VI_ERROR_NSUP_ATTR;
    }
  }

  ViStatus getAttribute(ViAttr attr, void* out) override {
    switch (attr) {
      case VI_ATTR_ASRL_BAUD: storeAttribute<ViUInt32>(out, line_.baud); break;
      case VI_ATTR_ASRL_DATA_BITS: storeAttribute<ViUInt16>(out, line_.dataBits); break;
      case VI_ATTR_ASRL_PARITY: storeAttribute<ViUInt16>(out, line_.parity); break;
      case VI_ATTR_ASRL_STOP_BITS: storeAttribute<ViUInt16>(out, line_.stopBits); break;
      case VI_ATTR_ASRL_FLOW_CNTRL: storeAttribute<ViUInt16>(out, line_.flow); break;
      case VI_ATTR_ASRL_END_IN: storeAttribute<ViUInt16>(out, endIn_); break;
      case VI_ATTR_ASRL_END_OUT: storeAttribute<ViUInt16>(out, endOut_); break;
      case VI_ATTR_IO_PROT: storeAttribute<ViUInt16>(out, protocol_); break;
      case VI_ATTR_ASRL_AVAIL_NUM: {
        // What a read would hand out without waiting: held by the library,
        // and waiting in the kernel.
        int waiting = 0;
        if (::ioctl(fd_.get(), FIONREAD, &waiting) != 0) return statusForErrno(errno);
        const std::size_t count =
            input_.heldBytes() + static_cast<std::size_t>(std::max(waiting, 0));
        storeAttribute<ViUInt32>(out,
                                 static_cast<ViUInt32>(std::min<std::size_t>(count, 0xFFFFFFFFu)));
        break;
      }
      default: return VI_ERROR_NSUP_ATTR;
    }
    return VI_SUCCESS;
  }

  void cancel() override { cancel_.raise(); }

  ViStatus close() override {
    fd_.reset();
    return VI_SUCCESS;
  }

 private:
  // A change of the line's settings has no time-out of its own: the wait
  // for queued bytes to leave first is bounded by twice the time they take
  // at the line's speed and a second for an instrument that holds the line
  // back while it works. A line that does not let them go in that time
  // keeps its settings (VI_ERROR_TMO): the instrument has not heard the
  // end of what was sent, so it has not changed its own either.
  ViStatus changeLine(const LineSettings& wanted) {
    std::size_t unsent = 0;
    if (unsent_(fd_.get(), &unsent) && unsent > 0) {
      const auto bound = 2 * sendTime(unsent, line_.baud) + std::chrono::seconds(1);
      const auto ms = std::min<std::chrono::milliseconds::rep>(bound.count(), VI_TMO_INFINITE - 1);
      if (ViStatus st = waitUntilSent(Deadline::after(static_cast<ViUInt32>(ms)));
          st != VI_SUCCESS) {
        return st;
      }
    }
    if (ViStatus st = applyLine(fd_.get(), wanted); st != VI_SUCCESS) return st;
    line_ = wanted;
    applyEnds();  // the last bit moves with the data bits
    return VI_SUCCESS;
  }

  // Waits until the port has sent every byte written to it, looking at its
  // queue as often as the bytes in it need to leave (within 1 to 20 ms).
  ViStatus waitUntilSent(const Deadline& deadline) {
    for (;;) {
      if (cancel_.raised()) return VI_ERROR_ABORT;
      std::size_t unsent = 0;
      if (!unsent_(fd_.get(), &unsent) || unsent == 0) return VI_SUCCESS;
      if (deadline.passed()) return VI_ERROR_TMO;
      const auto look =
          std::clamp<std::chrono::milliseconds::rep>(sendTime(unsent, line_.baud).count(), 1, 20);
      const int waitMs = deadline.infinite() ? static_cast<int>(look)
                                             : std::min(static_cast<int>(look), deadline.pollMs());
      pollfd p{cancel_.fd(), POLLIN, 0};
      if (::poll(&p, 1, waitMs) > 0) return VI_ERROR_ABORT;
    }
  }

  void applyEnds() {
    const bool lastBit = endIn_ == VI_ASRL_END_LAST_BIT;
    input_.setEnds(endIn_ == VI_ASRL_END_TERMCHAR || termCharEnabled_,
                   lastBit ? static_cast<unsigned char>(1u << (line_.dataBits - 1)) : 0);
  }

  // A count that went up since the last look: the bytes just read came
  // over a line with errors. An overrun lost bytes, so it is named first.
  ViStatus lineErrors() {
    if (!countsKept_) return VI_SUCCESS;
    LineErrorCounts now;
    if (!counter_(fd_.get(), &now)) return VI_SUCCESS;
    const LineErrorCounts before = std::exchange(seen_, now);
    if (now.overrun != before.overrun) return VI_ERROR_ASRL_OVERRUN;
    if (now.framing != before.framing) return VI_ERROR_ASRL_FRAMING;
    if (now.parity != before.parity) return VI_ERROR_ASRL_PARITY;
    return VI_SUCCESS;
  }

  // ---- ByteStream: the terminal's descriptor ----

  ViStatus receive(unsigned char* data, std::size_t capacity, const Deadline& deadline,
                   std::size_t* got) override {
    for (bool hungUp = false;;) {
      if (ViStatus st = receiveWaiting(data, capacity, got); st != VI_SUCCESS || *got > 0) {
        return st;
      }
      // Nothing to read (VMIN 0 reads 0 bytes then), or, once poll has
      // said so, a line that has hung up.
      if (hungUp) return VI_ERROR_CONN_LOST;
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {cancel_.fd(), POLLIN, 0}};
      const int ready = ::poll(p, 2, deadline.pollMs());
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return VI_ERROR_IO;
      if (ready == 0) return VI_ERROR_TMO;
      if (p[1].revents) return VI_ERROR_ABORT;
      hungUp = (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
  }

  ViStatus receiveWaiting(unsigned char* data, std::size_t capacity, std::size_t* got) override {
    *got = 0;
    for (;;) {
      if (cancel_.raised()) return VI_ERROR_ABORT;
      const ssize_t n = ::read(fd_.get(), data, capacity);
      if (n > 0) {
        *got = static_cast<std::size_t>(n);
        return lineErrors();
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return statusForErrno(errno);
      return VI_SUCCESS;
    }
  }

  ViStatus send(const ConstBuffer* parts, std::size_t count, const Deadline& deadline,
                std::size_t* sent) override {
    *sent = 0;
    if (cancel_.raised()) return VI_ERROR_ABORT;
    const wire::SendWaits waits{deadline.until(), deadline.eachWait(), cancel_.fd()};
    const wire::SendOutcome outcome = wire::sendGather(fd_.get(), {parts, count}, waits);
    *sent = outcome.sent;
    if (outcome.timedOut) return VI_ERROR_TMO;
    if (outcome.cancelled) return VI_ERROR_ABORT;
    return outcome.error ? statusForErrno(outcome.error) : VI_SUCCESS;
  }

  FileDescriptor fd_;
  CancelSignal cancel_;
  LineInput input_{*this};
  const LineErrorCounter counter_;
  const OutputQueueProbe unsent_;
  bool countsKept_ = false;
  LineErrorCounts seen_;
  LineSettings line_;
  ViUInt16 endIn_ = VI_ASRL_END_TERMCHAR;
  ViUInt16 endOut_ = VI_ASRL_END_NONE;
  bool termCharEnabled_ = false;
  unsigned char termChar_ = '\n';
  // "*STB?" stands in for the serial poll a serial line lacks, as on a raw
  // socket, so that a caller polling the status byte until the instrument
  // answers works here too.
  ViUInt16 protocol_ = VI_PROT_4882_STRS;
  // A status poll was given up on and its reply may still come.
  bool outOfStep_ = false;
};

bool readUnsent(int fd, std::size_t* unsent) {
  int queued = 0;
  if (::ioctl(fd, TIOCOUTQ, &queued) != 0) return false;
  *unsent = static_cast<std::size_t>(std::max(queued, 0));
  // The UART's own buffer and shift register, where the port tells.
  unsigned lineStatus = 0;
  if (*unsent == 0 && ::ioctl(fd, TIOCSERGETLSR, &lineStatus) == 0 &&
      !(lineStatus & TIOCSER_TEMT)) {
    *unsent = 1;
  }
  return true;
}

bool readErrorCounts(int fd, LineErrorCounts* counts) {
  serial_icounter_struct icount{};
  if (::ioctl(fd, TIOCGICOUNT, &icount) != 0) return false;
  counts->parity = static_cast<unsigned>(icount.parity);
  counts->framing = static_cast<unsigned>(icount.frame);
  // Bytes the UART lost, and bytes the kernel's buffer had no room for.
  counts->overrun =
      static_cast<unsigned>(icount.overrun) + static_cast<unsigned>(icount.buf_overrun);
  return true;
}

std::string readLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool isCharacterDevice(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// The kernel's serial ports: a ttyS port only when a UART is behind it
// (its sysfs `type` is not 0, PORT_UNKNOWN); USB serial adapters and
// modems (ttyUSB, ttyACM) whenever they are there.
void serialPorts(const FindRequest&, std::vector<std::string>* out) {
  DIR* dir = opendir("/sys/class/tty");
  if (!dir) return;
  std::vector<std::pair<int, std::string>> numbered;
  std::vector<std::string> named;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (!isCharacterDevice("/dev/" + name)) continue;
    if (name.rfind("ttyS", 0) == 0 && name.size() > 4 &&
        std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        name.size() < 9) {
      const std::string type = readLine("/sys/class/tty/" + name + "/type");
      if (!type.empty() && type != "0") numbered.emplace_back(std::stoi(name.substr(4)), name);
    } else if (name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0) {
      named.push_back(name);
    }
  }
  closedir(dir);
  std::sort(numbered.begin(), numbered.end());
  std::sort(named.begin(), named.end());
  for (const auto& [n, name] : numbered) out->push_back("ASRL" + std::to_string(n + 1) + "::INSTR");
  for (const std::string& name : named) out->push_back("ASRL/dev/" + name + "::INSTR");
}

ViStatus openSerial(const ResourceName& name, const OpenRequest& request,
                    std::unique_ptr<Transport>* out);

std::string serialLockKey(const ResourceName& name) { return "asrl|" + name.serialDevice; }

}  // namespace

const TransportRow kSerialTransport = {
    .title = "serial line",
    .kind = ResourceName::Kind::serial,
    .open = openSerial,
    .lockKey = serialLockKey,
    .enumerate = serialPorts,
    .unavailable = nullptr,
    .nameAttribute = nullptr,
};

ViStatus adoptSerialTransport(FileDescriptor fd, PortProbes probes,
                              std::unique_ptr<Transport>* out) {
  if (!probes.errors) probes.errors = readErrorCounts;
  if (!probes.unsent) probes.unsent = readUnsent;
  auto transport = std::make_unique<SerialTransport>(std::move(fd), std::move(probes));
  if (!transport->cancellable()) return VI_ERROR_ALLOC;
  if (ViStatus st = transport->start(); st != VI_SUCCESS) return st;
  *out = std::move(transport);
  return VI_SUCCESS;
}

namespace {

ViStatus openSerial(const ResourceName& name, const OpenRequest& request,
                    std::unique_ptr<Transport>* out) {
  if (name.serialDevice.empty() || !isTerminalDevice(name.serialDevice)) {
    return VI_ERROR_RSRC_NFOUND;
  }
  // Non-blocking, so that neither the open (a modem line waiting for its
  // carrier) nor any read or write waits but in poll.
  FileDescriptor fd(::open(name.serialDevice.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return errno == EBUSY ? VI_ERROR_RSRC_BUSY : VI_ERROR_RSRC_NFOUND;
  if (!::isatty(fd.get())) return VI_ERROR_RSRC_NFOUND;
  // Between processes, as between sessions of this one: the lock goes with
  // the descriptor, also when a process dies holding it.
  if (request.exclusive && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? VI_ERROR_RSRC_LOCKED : VI_ERROR_RSRC_NFOUND;
  }
  if (ViStatus st = adoptSerialTransport(std::move(fd), {}, out); st != VI_SUCCESS) return st;
  // The line's settings from the library's configuration file, if it has any.
  const ViStatus st = applySerialDefaults(name.serialDevice, **out);
  if (st != VI_SUCCESS) out->reset();
  return st;
}

}  // namespace

}  // namespace benchfw::visa
