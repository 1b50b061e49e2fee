/*
 * Implements the bounded XDR writer and reader. The writer checks for room before each write and
 * fails sticky. The reader checks each length against the bytes that remain and, for opaques,
 * against the caller's cap. Once either has failed, every later call fails too.
 */
#include "wire/rpc/xdr.h"

#include <cstring>

namespace benchfw::wire::rpc {

bool XdrWriter::reserve(std::size_t n) {
  // The subtraction form avoids overflow in size_ + n, and a writer that has failed refuses all
  // later writes.
  if (!ok_ || capacity_ - size_ < n) {
    ok_ = false;
    return false;
  }
  return true;
}

void XdrWriter::putU32(std::uint32_t value) {
  if (!reserve(4)) return;
  storeBe32(buffer_ + size_, value);
  size_ += 4;
}

void XdrWriter::putOpaque(const void* data, std::size_t size) {
  if (size > 0xFFFFFFFFu) {
    ok_ = false;
    return;
  }
  const std::size_t pad = xdrPad(size);
  // Room for the length word, data and pad is reserved at once, so a partial opaque is never
  // written; for example, 5 bytes need 4 + 5 + 3 = 12.
  if (!reserve(4 + size + pad)) return;
  putU32(static_cast<std::uint32_t>(size));
  if (size) std::memcpy(buffer_ + size_, data, size);
  size_ += size;
  std::memset(buffer_ + size_, 0, pad);
  size_ += pad;
}

void XdrWriter::patchU32(std::size_t offset, std::uint32_t value) {
  // Only words already written can be patched; patching never extends the buffer.
  if (offset + 4 > size_) {
    ok_ = false;
    return;
  }
  storeBe32(buffer_ + offset, value);
}

bool XdrReader::getU32(std::uint32_t* value) {
  if (!ok_ || remaining() < 4) return fail();
  *value = loadBe32(data_ + offset_);
  offset_ += 4;
  return true;
}

bool XdrReader::getI32(std::int32_t* value) {
  std::uint32_t raw = 0;
  if (!getU32(&raw)) return false;
  *value = static_cast<std::int32_t>(raw);
  return true;
}

bool XdrReader::getBool(bool* value) {
  std::uint32_t raw = 0;
  if (!getU32(&raw)) return false;
  *value = raw != 0;
  return true;
}

bool XdrReader::getOpaque(std::span<const std::uint8_t>* view, std::size_t cap) {
  std::uint32_t length = 0;
  if (!getU32(&length)) return false;
  if (length > cap || length > remaining()) return fail();
  *view = {data_ + offset_, length};
  offset_ += length;
  const std::size_t pad = xdrPad(length);
  // Skips the pad only as far as bytes remain, so a final pad that is cut short does not fail the
  // read.
  offset_ += pad < remaining() ? pad : remaining();
  return true;
}

bool XdrReader::getString(std::string* text, std::size_t cap) {
  std::span<const std::uint8_t> view;
  if (!getOpaque(&view, cap)) return false;
  text->assign(reinterpret_cast<const char*>(view.data()), view.size());
  return true;
}

bool XdrReader::skip(std::size_t n) {
  if (!ok_ || remaining() < n) return fail();
  offset_ += n;
  return true;
}

}  // namespace benchfw::wire::rpc
