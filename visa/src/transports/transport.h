// The small interface behind which each protocol lives (one folder per
// protocol under transports/, each defining its row of the registry in
// registry.h). Everything common to all of them -- session handles,
// attributes, locks within the process, the formatted read and write
// buffers -- sits above it in the session layer.
//
// Contract for every transport:
//  * No exception escapes; every result is a ViStatus.
//  * Every call that waits is bounded by the timeout it is given, in
//    milliseconds (VI_TMO_INFINITE: no bound; VI_TMO_IMMEDIATE: do not wait
//    for the device, but finish what needs no waiting). write() applies it
//    to each transfer or wait for progress, never to the whole call: a
//    write that keeps moving is never cut off, however long it is. Every
//    other call gets it once in total, so that a peer that never stops
//    sending cannot hold a read.
//  * A transport owns its file descriptors and closes them in its
//    destructor, on every path.
//  * One call at a time (the session serialises them), except cancel(),
//    which may come from another thread while a call is in progress.
#ifndef BENCHFW_VISA_TRANSPORTS_TRANSPORT_H
#define BENCHFW_VISA_TRANSPORTS_TRANSPORT_H

#include <cstddef>

#include "visa.h"
#include "wire/gather_write.h"

namespace benchfw::visa {

// One piece of a message to send, without copying it first.
using wire::ConstBuffer;

class Transport {
 public:
  virtual ~Transport() = default;

  // Sends the pieces in order as one stretch of a message. `end` asks for
  // the END indicator on the last byte: a VXI-11 device_write flag, EOI on
  // GPIB; a raw socket has no wire form for it. Sets *sent to the bytes the device took.
  virtual ViStatus write(const ConstBuffer* parts, std::size_t count, bool end, ViUInt32 timeoutMs,
                         std::size_t* sent) = 0;

  // Reads at most `capacity` bytes of the current response message. Sets
  // *got, and *end when the last byte read ended the message (END, or the
  // line feed that ends a message on a raw socket).
  virtual ViStatus read(unsigned char* data, std::size_t capacity, std::size_t* got, bool* end,
                        ViUInt32 timeoutMs) = 0;

  // The status byte (serial poll, or *STB? where the protocol has none).
  virtual ViStatus readStb(ViUInt16* stb, ViUInt32 timeoutMs) = 0;

  // Device clear, or the nearest thing the protocol offers. Discards any
  // input the transport holds.
  virtual ViStatus clear(ViUInt32 timeoutMs) = 0;

  // viFlush's VI_IO_* actions on the buffers below the session's: a serial
  // line's receive queue dropped (VI_IO_IN_BUF, _IN_BUF_DISCARD), its
  // transmit queue dropped (VI_IO_OUT_BUF_DISCARD) or waited for until it
  // has left the port (VI_IO_OUT_BUF), within the time-out. A transport
  // whose kernel buffers are not the caller's to act on (a socket) does
  // nothing.
  virtual ViStatus flushIo(ViUInt16 /*mask*/, ViUInt32 /*timeoutMs*/) { return VI_SUCCESS; }

  // Attributes a transport understands beyond the session layer's
  // (e.g. VI_ATTR_IO_PROT on a socket). VI_ERROR_NSUP_ATTR otherwise.
  virtual ViStatus setAttribute(ViAttr, ViAttrState) { return VI_ERROR_NSUP_ATTR; }
  virtual ViStatus getAttribute(ViAttr, void*) { return VI_ERROR_NSUP_ATTR; }

  // Cuts off the call another thread has in progress on this transport,
  // and every later one: each returns VI_ERROR_ABORT promptly instead of
  // waiting for the device (viClose while a viScanf waits). Callable from
  // any thread, at any time, more than once. It frees and closes nothing:
  // the call it cuts off uses the transport until it returns, and the
  // session destroys the transport only after that.
  //
  // How a transport honours it depends on what it waits in. A poll() wait
  // (a socket, a serial port's termios descriptor) adds a CancelSignal's
  // descriptor to its set and checks raised() before each step that needs
  // no wait. A transport that waits inside a library's blocking call wakes
  // it by the library's own means (cancelling the pending USB transfer,
  // the GPIB library's stop call), or waits in short slices that check
  // raised().
  virtual void cancel() = 0;

  // Orderly teardown (VXI-11 destroy_link). After cancel() it skips any
  // step that would wait for the device, and only lets go. The destructor
  // releases everything whether or not this was called.
  virtual ViStatus close() { return VI_SUCCESS; }
};

}  // namespace benchfw::visa

#endif
