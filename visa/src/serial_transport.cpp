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
// for with "*STB?" (line_input.h), and a clear empties the terminal's
// queues in both directions. Unlike a socket it cannot be reconnected, so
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
#include <utility>

#include "cancel_signal.h"
#include "config_file.h"
#include "line_input.h"
#include "serial_line.h"
#include "transport.h"

namespace benchfw::visa {
namespace {

// How long the line must stay silent before an out-of-step line counts as
// in step again: an instrument's turn-around, plus a status byte's reply at
// the line's speed.
std::chrono::milliseconds settleTime(ViUInt32 baud) {
  const auto replyMs = (LineInput::kMaxStbReply * 10 * 1000 + baud - 1) / baud;
  return std::chrono::milliseconds(200 + replyMs);
}

ViStatus statusForErrno(int err) {
  switch (err) {
    case EIO:     // hung up, or the master side of a pseudo-terminal closed
    case ENXIO:   // the device went away (a USB adapter unplugged)
    case ENODEV:
    case EPIPE:
      return VI_ERROR_CONN_LOST;
    default:
      return VI_ERROR_IO;
  }
}

template <typename T>
void store(void* out, T value) {
  std::memcpy(out, &value, sizeof value);
}

class SerialTransport final : public Transport, private ByteStream {
 public:
  SerialTransport(FileDescriptor fd, LineErrorCounter counter)
      : fd_(std::move(fd)), counter_(std::move(counter)) {
    countsKept_ = counter_ && counter_(fd_.get(), &seen_);
  }

  bool cancellable() const { return cancel_.valid(); }

  // The VISA defaults: 9600 baud, 8 data bits, no parity, one stop bit, no
  // flow control. Whatever waited in the terminal's queues from before is
  // no part of this session.
  ViStatus start() {
    if (ViStatus st = applyLine(fd_.get(), line_); st != VI_SUCCESS) return st;
    ::tcflush(fd_.get(), TCIOFLUSH);
    return VI_SUCCESS;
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
      default:
        return VI_ERROR_NSUP_ATTR;
    }
  }

  ViStatus getAttribute(ViAttr attr, void* out) override {
    switch (attr) {
      case VI_ATTR_ASRL_BAUD: store<ViUInt32>(out, line_.baud); break;
      case VI_ATTR_ASRL_DATA_BITS: store<ViUInt16>(out, line_.dataBits); break;
      case VI_ATTR_ASRL_PARITY: store<ViUInt16>(out, line_.parity); break;
      case VI_ATTR_ASRL_STOP_BITS: store<ViUInt16>(out, line_.stopBits); break;
      case VI_ATTR_ASRL_FLOW_CNTRL: store<ViUInt16>(out, line_.flow); break;
      case VI_ATTR_ASRL_END_IN: store<ViUInt16>(out, endIn_); break;
      case VI_ATTR_ASRL_END_OUT: store<ViUInt16>(out, endOut_); break;
      case VI_ATTR_IO_PROT: store<ViUInt16>(out, protocol_); break;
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
  ViStatus changeLine(const LineSettings& wanted) {
    if (ViStatus st = applyLine(fd_.get(), wanted); st != VI_SUCCESS) return st;
    line_ = wanted;
    applyEnds();  // the last bit moves with the data bits
    return VI_SUCCESS;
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

bool readErrorCounts(int fd, LineErrorCounts* counts) {
  serial_icounter_struct icount{};
  if (::ioctl(fd, TIOCGICOUNT, &icount) != 0) return false;
  counts->parity = static_cast<unsigned>(icount.parity);
  counts->framing = static_cast<unsigned>(icount.frame);
  // Bytes the UART lost, and bytes the kernel's buffer had no room for.
  counts->overrun = static_cast<unsigned>(icount.overrun) + static_cast<unsigned>(icount.buf_overrun);
  return true;
}

}  // namespace

ViStatus adoptSerialTransport(FileDescriptor fd, LineErrorCounter counter,
                              std::unique_ptr<Transport>* out) {
  auto transport = std::make_unique<SerialTransport>(
      std::move(fd), counter ? std::move(counter) : LineErrorCounter(readErrorCounts));
  if (!transport->cancellable()) return VI_ERROR_ALLOC;
  if (ViStatus st = transport->start(); st != VI_SUCCESS) return st;
  *out = std::move(transport);
  return VI_SUCCESS;
}

ViStatus openSerialTransport(const ResourceName& name, bool exclusive,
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
  if (exclusive && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? VI_ERROR_RSRC_LOCKED : VI_ERROR_RSRC_NFOUND;
  }
  if (ViStatus st = adoptSerialTransport(std::move(fd), nullptr, out); st != VI_SUCCESS) return st;
  // The line's settings from the library's configuration file, if it has any.
  const ViStatus st = applySerialDefaults(name.serialDevice, **out);
  if (st != VI_SUCCESS) out->reset();
  return st;
}

}  // namespace benchfw::visa
