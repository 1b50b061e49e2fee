#include "session/session.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "core/attribute_value.h"
#include "transports/registry.h"

namespace benchfw::visa {
namespace {

bool isBoolean(ViAttrState v) { return v == VI_TRUE || v == VI_FALSE; }

}  // namespace

const char* const kManufacturerName = "benchfw";
const ViUInt32 kImplementationVersion = BENCHFW_VISA_IMPL_VERSION;
// Revision 5.8 of the library standard: the one whose resource names
// (HiSLIP, IPv6 hosts in brackets) and attributes this library follows; it
// has none of the later revisions' additions (secure HiSLIP and the like).
const ViUInt32 kSpecificationVersion = 0x00500800;

Session::Session(std::unique_ptr<Transport> transport, ResourceName name, ViAccessMode lockState)
    : transport_(std::move(transport)), name_(std::move(name)), lockState_(lockState) {
  pending_.reserve(writeCapacity_);
}

void Session::beginClose() {
  closing_ = true;
  std::unique_lock lock(mutex_, std::try_to_lock);
  // A call holds the lock. transport_ changes only in close(), which runs
  // after this on the closing thread, so reading it here is safe.
  if (!lock.owns_lock() && transport_) transport_->cancel();
}

ViStatus Session::close() {
  if (!transport_) return VI_ERROR_INV_OBJECT;
  ViStatus st = transport_->close();
  transport_.reset();
  return st < VI_SUCCESS ? VI_ERROR_CLOSING_FAILED : VI_SUCCESS;
}

// ---- attributes --------------------------------------------------------------

// Read termination is kept here for viRead's status and also handed to the
// transport, which may need it on the wire (a socket ends messages at the
// character; VXI-11 sends it with each read request). A transport that has
// no use for it says VI_ERROR_NSUP_ATTR, which is fine.
template <typename Store>
ViStatus Session::shareWithTransport(ViAttr attr, ViAttrState value, Store store) {
  ViStatus st = transport_->setAttribute(attr, value);
  if (st < VI_SUCCESS && st != VI_ERROR_NSUP_ATTR) return st;
  store();
  return VI_SUCCESS;
}

ViStatus Session::setAttribute(ViAttr attr, ViAttrState value) {
  if (isFixedAttribute(attr)) return VI_ERROR_ATTR_READONLY;
  switch (attr) {
    case VI_ATTR_TMO_VALUE:
      if (value > 0xFFFFFFFFu) return VI_ERROR_NSUP_ATTR_STATE;
      timeoutMs_ = static_cast<ViUInt32>(value);
      return VI_SUCCESS;
    case VI_ATTR_SEND_END_EN:
    case VI_ATTR_SUPPRESS_END_EN:
      if (!isBoolean(value)) return VI_ERROR_NSUP_ATTR_STATE;
      (attr == VI_ATTR_SEND_END_EN ? sendEnd_ : suppressEnd_) = value == VI_TRUE;
      return VI_SUCCESS;
    case VI_ATTR_TERMCHAR_EN:
      if (!isBoolean(value)) return VI_ERROR_NSUP_ATTR_STATE;
      return shareWithTransport(attr, value, [&] { termCharEnabled_ = value == VI_TRUE; });
    case VI_ATTR_TERMCHAR:
      if (value > 0xFF) return VI_ERROR_NSUP_ATTR_STATE;
      return shareWithTransport(attr, value, [&] { termChar_ = static_cast<ViUInt8>(value); });
    case VI_ATTR_WR_BUF_OPER_MODE:
      if (value != VI_FLUSH_ON_ACCESS && value != VI_FLUSH_WHEN_FULL)
        return VI_ERROR_NSUP_ATTR_STATE;
      writeMode_ = static_cast<ViUInt16>(value);
      return VI_SUCCESS;
    case VI_ATTR_RD_BUF_OPER_MODE:
      if (value != VI_FLUSH_ON_ACCESS && value != VI_FLUSH_DISABLE) return VI_ERROR_NSUP_ATTR_STATE;
      readMode_ = static_cast<ViUInt16>(value);
      return VI_SUCCESS;
    case VI_ATTR_WR_BUF_SIZE:
    case VI_ATTR_RD_BUF_SIZE: return VI_ERROR_ATTR_READONLY;
    default: return transport_->setAttribute(attr, value);
  }
}

bool Session::isFixedAttribute(ViAttr attr) {
  switch (attr) {
    case VI_ATTR_RSRC_LOCK_STATE:
    case VI_ATTR_RSRC_NAME:
    case VI_ATTR_RSRC_CLASS:
    case VI_ATTR_INTF_TYPE:
    case VI_ATTR_INTF_NUM:
    case VI_ATTR_RSRC_MANF_NAME:
    case VI_ATTR_RSRC_IMPL_VERSION:
    case VI_ATTR_RSRC_SPEC_VERSION:
    case VI_ATTR_TCPIP_ADDR:
    case VI_ATTR_TCPIP_PORT:
    case VI_ATTR_TCPIP_DEVICE_NAME: return true;
    default: return false;
  }
}

ViStatus Session::getFixedAttribute(ViAttr attr, void* out) const {
  if (!out) return VI_ERROR_INV_PARAMETER;
  switch (attr) {
    case VI_ATTR_RSRC_LOCK_STATE: storeAttribute<ViAccessMode>(out, lockState_); break;
    case VI_ATTR_RSRC_NAME: storeAttributeString(out, name_.canonical); break;
    case VI_ATTR_RSRC_CLASS: storeAttributeString(out, name_.resourceClass); break;
    case VI_ATTR_INTF_TYPE: storeAttribute<ViUInt16>(out, name_.interfaceType); break;
    case VI_ATTR_INTF_NUM: storeAttribute<ViUInt16>(out, static_cast<ViUInt16>(name_.board)); break;
    case VI_ATTR_RSRC_MANF_NAME: storeAttributeString(out, kManufacturerName); break;
    case VI_ATTR_RSRC_IMPL_VERSION: storeAttribute<ViUInt32>(out, kImplementationVersion); break;
    case VI_ATTR_RSRC_SPEC_VERSION: storeAttribute<ViUInt32>(out, kSpecificationVersion); break;
    case VI_ATTR_TCPIP_ADDR:
    case VI_ATTR_TCPIP_PORT:
    case VI_ATTR_TCPIP_DEVICE_NAME: {
      // The interface's own, read from the name by its transport.
      const TransportRow* row = transportFor(name_.kind);
      if (!row || !row->nameAttribute) return VI_ERROR_NSUP_ATTR;
      return row->nameAttribute(name_, attr, out);
    }
    default: return VI_ERROR_NSUP_ATTR;
  }
  return VI_SUCCESS;
}

ViStatus Session::getAttribute(ViAttr attr, void* out) const {
  if (!out) return VI_ERROR_INV_PARAMETER;
  if (isFixedAttribute(attr)) return getFixedAttribute(attr, out);
  switch (attr) {
    case VI_ATTR_TMO_VALUE: storeAttribute<ViUInt32>(out, timeoutMs_); break;
    case VI_ATTR_SEND_END_EN: storeAttribute<ViBoolean>(out, sendEnd_); break;
    case VI_ATTR_TERMCHAR_EN: storeAttribute<ViBoolean>(out, termCharEnabled_); break;
    case VI_ATTR_SUPPRESS_END_EN: storeAttribute<ViBoolean>(out, suppressEnd_); break;
    case VI_ATTR_TERMCHAR: storeAttribute<ViUInt8>(out, termChar_); break;
    case VI_ATTR_WR_BUF_OPER_MODE: storeAttribute<ViUInt16>(out, writeMode_); break;
    case VI_ATTR_RD_BUF_OPER_MODE: storeAttribute<ViUInt16>(out, readMode_); break;
    case VI_ATTR_WR_BUF_SIZE:
      storeAttribute<ViUInt32>(out, static_cast<ViUInt32>(writeCapacity_));
      break;
    case VI_ATTR_RD_BUF_SIZE:
      storeAttribute<ViUInt32>(out, static_cast<ViUInt32>(readCapacity_));
      break;
    default: return transport_->getAttribute(attr, out);
  }
  return VI_SUCCESS;
}

// ---- formatted write buffer ------------------------------------------------

ViStatus Session::send(const ConstBuffer* parts, std::size_t count, bool end, std::size_t* sent) {
  std::size_t done = 0;
  const ViStatus st = transport_->write(parts, count, end, timeoutMs_, &done);
  if (sent) *sent = done;
  if (st == VI_SUCCESS && end) {
    messageOpen_ = false;
  } else if (done > 0) {
    messageOpen_ = true;
  }
  return st;
}

ViStatus Session::writeBytes(const unsigned char* data, std::size_t size, bool endsMessage,
                             std::size_t* accepted) {
  *accepted = 0;
  const std::size_t before = pending_.size();  // always less than the capacity
  const std::size_t total = before + size;
  // What stays behind: the last partial buffer; when the message ends
  // here, at least its last byte, which has to carry END.
  std::size_t keep = total % writeCapacity_;
  if (endsMessage && keep == 0) keep = std::min(total, writeCapacity_);
  const std::size_t sendNow = total - keep;  // whole buffers, so more than `before`

  if (sendNow > 0) {
    const ConstBuffer parts[] = {{pending_.data(), before}, {data, sendNow - before}};
    std::size_t sent = 0;
    ViStatus st = send(parts, 2, false, &sent);
    if (st != VI_SUCCESS) {
      // The message is broken either way; stale bytes must not prefix the next one.
      pending_.clear();
      *accepted = sent > before ? sent - before : 0;
      return st;
    }
    pending_.assign(data + (sendNow - before), data + size);
  } else {
    pending_.insert(pending_.end(), data, data + size);
  }
  *accepted = size;
  return endsMessage ? flushWriteBuffer() : VI_SUCCESS;
}

ViStatus Session::sendPending(bool end) {
  // With nothing pending, a message whose bytes have all left already (a
  // full buffer, a block, flush-on-access) still needs its END: an empty
  // write carries it.
  if (pending_.empty() && !(end && messageOpen_)) return VI_SUCCESS;
  const ConstBuffer part{pending_.data(), pending_.size()};
  ViStatus st = send(&part, 1, end, nullptr);
  pending_.clear();
  return st;
}

ViStatus Session::flushWriteBuffer() { return sendPending(sendEnd_); }

ViStatus Session::afterFormattedWrite() {
  // The call's bytes leave now, but nothing says the message is complete.
  return writeMode_ == VI_FLUSH_ON_ACCESS ? sendPending(false) : VI_SUCCESS;
}

// ---- formatted read buffer -------------------------------------------------

ViStatus Session::fillReadBuffer(const Deadline& deadline) {
  // A reply still coming when its time is up ends there, even with more of
  // it already waiting: bytes that are always there never let a wait run
  // out, so a peer that never stops sending would hold the read forever.
  // VI_TMO_IMMEDIATE takes what is there, within its short stretch.
  for (;;) {
    if (inMessage_ && deadline.expired()) return VI_ERROR_TMO;
    input_.resize(readCapacity_);
    inputPos_ = 0;
    std::size_t got = 0;
    bool end = false;
    ViStatus st =
        transport_->read(input_.data(), input_.size(), &got, &end, deadline.remainingMs());
    input_.resize(std::min(got, input_.size()));
    if (st < VI_SUCCESS) {
      // Bytes taken off the wire before the failure stay for the next
      // formatted read: the transport will not give them again.
      if (!input_.empty()) {
        inputEndsMessage_ = false;
        inMessage_ = true;
      }
      return st;
    }
    inputEndsMessage_ = endsRead(end, input_.data(), input_.size());
    inMessage_ = !inputEndsMessage_;
    // An END without bytes that VI_ATTR_SUPPRESS_END_EN ignores hands out
    // nothing: read on.
    if (!input_.empty() || inputEndsMessage_ || !end) return VI_SUCCESS;
  }
}

bool Session::endsRead(bool end, const unsigned char* data, std::size_t size) const {
  if (!end) return false;
  const bool atTermChar = termCharEnabled_ && size > 0 && data[size - 1] == termChar_;
  return !suppressEnd_ || atTermChar;
}

ViStatus Session::peekByte(const Deadline& deadline, int* byte) {
  if (inputPos_ == input_.size()) {
    if (ViStatus st = fillReadBuffer(deadline); st != VI_SUCCESS) return st;
    if (input_.empty()) {
      if (!inputEndsMessage_) return VI_ERROR_IO;  // a transport that broke its contract
      *byte = -1;
      return VI_SUCCESS;
    }
  }
  *byte = input_[inputPos_];
  return VI_SUCCESS;
}

bool Session::consumeByte() {
  ++inputPos_;
  return inputPos_ == input_.size() && inputEndsMessage_;
}

ViStatus Session::skipRestOfMessage(const Deadline& deadline) {
  for (;;) {
    if (inputPos_ < input_.size()) {
      inputPos_ = input_.size();
      if (inputEndsMessage_) return VI_SUCCESS;
    }
    if (!inMessage_) return VI_SUCCESS;
    if (ViStatus st = fillReadBuffer(deadline); st != VI_SUCCESS) return st;
    if (input_.empty() && inputEndsMessage_) return VI_SUCCESS;
  }
}

void Session::discardReadBuffer() {
  input_.clear();
  inputPos_ = 0;
  inputEndsMessage_ = false;
}

ViStatus Session::flushReadBuffer(bool readToEnd) {
  ViStatus st = VI_SUCCESS;
  if (readToEnd) st = skipRestOfMessage(Deadline::after(timeoutMs_));
  discardReadBuffer();
  return st;
}

ViStatus Session::afterFormattedRead() {
  return readMode_ == VI_FLUSH_ON_ACCESS ? flushReadBuffer(true) : VI_SUCCESS;
}

ViStatus Session::setBufferSize(ViUInt16 mask, ViUInt32 size) {
  constexpr ViUInt16 kKnown = VI_READ_BUF | VI_WRITE_BUF | VI_IO_IN_BUF | VI_IO_OUT_BUF;
  if (mask == 0 || (mask & ~kKnown)) return VI_ERROR_INV_MASK;
  if (size == 0 || size > kMaxBufferSize) return VI_ERROR_ALLOC;
  if (mask & VI_WRITE_BUF) {
    ViStatus st = sendPending(false);
    if (st != VI_SUCCESS) return st;
    writeCapacity_ = size;
    pending_.reserve(size);
  }
  if (mask & VI_READ_BUF) {
    discardReadBuffer();
    readCapacity_ = size;
  }
  // The kernel's socket buffers are left as the system sized them.
  return VI_SUCCESS;
}

// ---- unbuffered operations -------------------------------------------------

ViStatus Session::rawWrite(const unsigned char* data, std::size_t size, std::size_t* sent) {
  const ConstBuffer part{data, size};
  return send(&part, 1, sendEnd_, sent);
}

ViStatus Session::rawRead(unsigned char* data, std::size_t size, std::size_t* got) {
  *got = 0;
  Deadline deadline = Deadline::after(timeoutMs_);
  for (bool first = true; *got < size; first = false) {
    if (!first && deadline.expired()) return VI_ERROR_TMO;  // as fillReadBuffer
    std::size_t n = 0;
    bool end = false;
    ViStatus st = transport_->read(data + *got, size - *got, &n, &end, deadline.remainingMs());
    // Bytes that came before a failure (a time-out part-way through a
    // message) are the caller's, counted as VISA counts them.
    *got += n;
    if (st < VI_SUCCESS) return st;
    if (endsRead(end, data, *got)) {
      bool byTermChar = termCharEnabled_ && *got > 0 && data[*got - 1] == termChar_;
      return byTermChar ? VI_SUCCESS_TERM_CHAR : VI_SUCCESS;
    }
  }
  return VI_SUCCESS_MAX_CNT;
}

ViStatus Session::readStatusByte(ViUInt16* stb) { return transport_->readStb(stb, timeoutMs_); }

ViStatus Session::clear() {
  pending_.clear();
  messageOpen_ = false;  // the device drops its partial input
  discardReadBuffer();
  inMessage_ = false;
  return transport_->clear(timeoutMs_);
}

}  // namespace benchfw::visa
