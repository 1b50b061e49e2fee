// One open instrument session: its transport, its attributes and its two
// formatted I/O buffers. The caller holds mutex() for the whole of one API
// call, so that a viPrintf's bytes or a viScanf's reply are never
// interleaved with another thread's.
#ifndef BENCHFW_VISA_SESSION_H
#define BENCHFW_VISA_SESSION_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/resource_name.h"
#include "io/deadline.h"
#include "transports/transport.h"
#include "visa.h"

namespace benchfw::visa {

// VI_ATTR_RSRC_MANF_NAME, VI_ATTR_RSRC_IMPL_VERSION and
// VI_ATTR_RSRC_SPEC_VERSION of every session and resource manager (the
// versions as 0xMMMmmmss: major, minor, patch).
extern const char* const kManufacturerName;
extern const ViUInt32 kImplementationVersion;
extern const ViUInt32 kSpecificationVersion;

class Session {
 public:
  static constexpr ViUInt32 kDefaultTimeoutMs = 2000;
  static constexpr ViUInt32 kDefaultBufferSize = 4096;
  static constexpr ViUInt32 kMaxBufferSize = 16u << 20;

  Session(std::unique_ptr<Transport> transport, ResourceName name, ViAccessMode lockState);

  std::mutex& mutex() { return mutex_; }
  // False once closing has begun: a call that has not started yet reports
  // VI_ERROR_INV_OBJECT.
  bool isOpen() const { return transport_ != nullptr && !closing_; }
  // The first step of viClose, taken without the session's lock and so
  // from any thread: no further call starts, and a call another thread has
  // in progress is cut off (its waits end with VI_ERROR_ABORT) so that the
  // lock comes free at once instead of after the call's timeout.
  void beginClose();
  // Tears the transport down (with mutex() held); every later operation
  // reports VI_ERROR_INV_OBJECT.
  ViStatus close();

  // Who this session is to the process's locks (ResourceLocks) and which
  // resource it locks there; set once by the session table after the open
  // (0 and empty: a session made outside it, as fuzzing does).
  void setLockIdentity(std::uint64_t owner, std::string resourceKey) {
    lockOwner_ = owner;
    resourceKey_ = std::move(resourceKey);
  }
  std::uint64_t lockOwner() const { return lockOwner_; }
  const std::string& resourceKey() const { return resourceKey_; }
  const std::atomic<bool>& closing() const { return closing_; }
  const ResourceName& name() const { return name_; }

  ViUInt32 timeoutMs() const { return timeoutMs_; }
  ViStatus setAttribute(ViAttr attr, ViAttrState value);
  ViStatus getAttribute(ViAttr attr, void* value) const;
  // Attributes fixed at the open (the name and what it says, the lock the
  // open took, who made the library): reading them needs no lock, so they
  // answer while another thread's call holds mutex().
  static bool isFixedAttribute(ViAttr attr);
  ViStatus getFixedAttribute(ViAttr attr, void* value) const;

  // ---- formatted write buffer (viPrintf, viBufWrite) ----
  // Appends bytes; every time the buffer fills, the full buffer leaves
  // without END. A block larger than the buffer is not copied through it:
  // the pending bytes and the block go to the transport in one gather write,
  // and only the last partial buffer's worth stays behind, exactly as if
  // the block had been copied piece by piece. *accepted counts the caller's
  // bytes that were sent or kept.
  // With `endsMessage` the bytes finish a message: everything pending goes
  // out and the last byte carries END (when VI_ATTR_SEND_END_EN is set).
  ViStatus writeBytes(const unsigned char* data, std::size_t size, bool endsMessage,
                      std::size_t* accepted);
  // viFlush(VI_WRITE_BUF): ends the message, with the pending bytes or, when
  // its bytes have all left already, with an empty write carrying END.
  ViStatus flushWriteBuffer();
  ViStatus afterFormattedWrite();  // VI_FLUSH_ON_ACCESS
  void discardWriteBuffer() { pending_.clear(); }

  // ---- formatted read buffer (viScanf) ----
  // The next byte of the current reply without consuming it; fills the
  // buffer from the transport when it is empty. *byte is -1 when the
  // device ended a message without any byte (possible with END framing).
  ViStatus peekByte(const Deadline& deadline, int* byte);
  // Consumes the byte peekByte returned; true when it ended its message.
  bool consumeByte();
  // Reads on to the end of the message in progress and drops it.
  ViStatus skipRestOfMessage(const Deadline& deadline);
  ViStatus flushReadBuffer(bool readToEnd);  // viFlush(VI_READ_BUF[_DISCARD])
  ViStatus afterFormattedRead();             // VI_FLUSH_ON_ACCESS
  void discardReadBuffer();

  ViStatus setBufferSize(ViUInt16 mask, ViUInt32 size);  // viSetBuf
  // viFlush's VI_IO_* actions, handed to the transport with the time-out.
  ViStatus flushIo(ViUInt16 mask) { return transport_->flushIo(mask, timeoutMs_); }

  // ---- unbuffered operations ----
  ViStatus rawWrite(const unsigned char* data, std::size_t size, std::size_t* sent);
  ViStatus rawRead(unsigned char* data, std::size_t size, std::size_t* got);
  ViStatus readStatusByte(ViUInt16* stb);
  ViStatus clear();

 private:
  template <typename Store>
  ViStatus shareWithTransport(ViAttr attr, ViAttrState value, Store store);
  ViStatus sendPending(bool end);
  ViStatus send(const ConstBuffer* parts, std::size_t count, bool end, std::size_t* sent);
  ViStatus fillReadBuffer(const Deadline& deadline);
  // Whether a transport read whose `size` bytes end at `data + size` (and
  // which came back with `end`) ends the caller's read: END does unless
  // VI_ATTR_SUPPRESS_END_EN is set; the termination character does while
  // VI_ATTR_TERMCHAR_EN is, END suppressed or not.
  bool endsRead(bool end, const unsigned char* data, std::size_t size) const;

  std::mutex mutex_;
  std::atomic<bool> closing_{false};
  std::unique_ptr<Transport> transport_;
  const ResourceName name_;  // fixed at the open, read without the lock
  const ViAccessMode lockState_;
  std::uint64_t lockOwner_ = 0;
  std::string resourceKey_;

  ViUInt32 timeoutMs_ = kDefaultTimeoutMs;
  bool sendEnd_ = true;
  ViUInt8 termChar_ = '\n';
  bool termCharEnabled_ = false;
  bool suppressEnd_ = false;
  ViUInt16 writeMode_ = VI_FLUSH_WHEN_FULL;
  ViUInt16 readMode_ = VI_FLUSH_DISABLE;

  std::size_t writeCapacity_ = kDefaultBufferSize;
  std::vector<unsigned char> pending_;  // formatted bytes not yet sent
  bool messageOpen_ = false;            // bytes of a message have left without END

  std::vector<unsigned char> input_;  // one chunk of a reply, at most the read buffer size
  std::size_t inputPos_ = 0;
  std::size_t readCapacity_ = kDefaultBufferSize;
  bool inputEndsMessage_ = false;  // the chunk's last byte ended its message
  bool inMessage_ = false;         // a reply has started and its end has not been read
};

}  // namespace benchfw::visa

#endif
