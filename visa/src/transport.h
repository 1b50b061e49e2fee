// The small interface behind which each protocol lives (one file per
// protocol: socket_transport.cpp, vxi11_transport.cpp, hislip_transport.cpp,
// usbtmc_transport.cpp,
// gpib_transport.cpp, serial_transport.cpp). Everything common to
// all of them -- session handles, attributes, locks within the process, the
// formatted read and write buffers -- sits above it in the session layer.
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
#ifndef BENCHFW_VISA_TRANSPORT_H
#define BENCHFW_VISA_TRANSPORT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "file_descriptor.h"
#include "resource_name.h"
#include "visa.h"
#include "wire/gather_write.h"

namespace benchfw::visa {

namespace gpib {
struct Api;
}

// One piece of a message to send, without copying it first.
using wire::ConstBuffer;

class Transport {
 public:
  virtual ~Transport() = default;

  // Sends the pieces in order as one stretch of a message. `end` asks for
  // the END indicator on the last byte: a VXI-11 device_write flag, EOI on
  // GPIB; a raw socket has no wire form for it. Sets *sent to the bytes the device took.
  virtual ViStatus write(const ConstBuffer* parts, std::size_t count, bool end,
                         ViUInt32 timeoutMs, std::size_t* sent) = 0;

  // Reads at most `capacity` bytes of the current response message. Sets
  // *got, and *end when the last byte read ended the message (END, or the
  // line feed that ends a message on a raw socket).
  virtual ViStatus read(unsigned char* data, std::size_t capacity,
                        std::size_t* got, bool* end, ViUInt32 timeoutMs) = 0;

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

// Opens the transport that serves `name`. `exclusive` asks the device
// itself for a lock where the protocol has one (VXI-11 lockDevice, with
// openTimeoutMs as lock_timeout).
ViStatus openSocketTransport(const ResourceName& name, ViUInt32 openTimeoutMs,
                             std::unique_ptr<Transport>* out);
ViStatus openVxi11Transport(const ResourceName& name, bool exclusive,
                            ViUInt32 openTimeoutMs,
                            std::unique_ptr<Transport>* out);
// HiSLIP: both channels to the port in the name (4880 by default), the
// device name before any ",port" as the sub-address; `exclusive` takes the
// instrument's lock (AsyncLock, waiting at most openTimeoutMs).
ViStatus openHislipTransport(const ResourceName& name, bool exclusive, ViUInt32 openTimeoutMs,
                             std::unique_ptr<Transport>* out);
// A serial line; `exclusive` also locks the terminal against other
// processes (flock) for as long as the session lasts.
ViStatus openSerialTransport(const ResourceName& name, bool exclusive,
                             std::unique_ptr<Transport>* out);

// GPIB through the driver's library, loaded at run time:
// VI_ERROR_LIBRARY_NFOUND when it is not installed. The second form uses
// the given table of the library's calls (null: the library is absent).
ViStatus openGpibTransport(const ResourceName& name, std::unique_ptr<Transport>* out);
ViStatus openGpibTransportOn(const gpib::Api* api, const ResourceName& name,
                             std::unique_ptr<Transport>* out);

// USB INSTR: USBTMC (USB488) on the device the USB bus finds by vendor id,
// product id and serial number (usb_bus.h: libusb, or a simulated bus in
// tests). Its interface is claimed for the session, which is also the
// lock between processes.
ViStatus openUsbtmcTransport(const ResourceName& name, bool exclusive,
                             std::unique_ptr<Transport>* out);

// The same transports over a stream socket that is already connected: the
// raw SCPI framing, or a VXI-11 link created on a core channel (its RPC
// transaction ids counted from `firstXid`). The opens above end in these;
// fuzzing drives them over a socketpair. adoptSocketTransport gives null
// when the process has no descriptor left for the transport's cancel
// signal.
std::unique_ptr<Transport> adoptSocketTransport(FileDescriptor fd);
ViStatus linkVxi11Transport(FileDescriptor coreChannel, std::uint32_t firstXid,
                            const std::string& device, bool exclusive,
                            ViUInt32 openTimeoutMs, std::unique_ptr<Transport>* out);
// A HiSLIP session set up on two connected channels. Without an address to
// go back to, a session that falls out of step is lost rather than opened
// again.
ViStatus initHislipTransport(FileDescriptor sync, FileDescriptor async,
                             const std::string& subAddress, bool exclusive,
                             ViUInt32 openTimeoutMs, std::unique_ptr<Transport>* out);

}  // namespace benchfw::visa

#endif
