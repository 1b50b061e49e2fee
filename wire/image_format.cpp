/*
 * Writes and checks the 32-byte header of a placeholder image, with a table-driven CRC-32 over the
 * payload that the writer and the checker compute the same way. inspect() stops at the first
 * problem it finds.
 */
#include "wire/image_format.h"

#include <array>
#include <cstring>

namespace benchfw::wire::image {
namespace {

std::uint32_t readLe32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

void writeLe32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

std::uint32_t crc32Update(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  // Built once, on the first call; each entry is a byte shifted through eight steps of the
  // reflected polynomial.
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Inverting on the way in and out lets a CRC be continued: crc32Update(crc32(a), b) equals the
  // CRC of a followed by b.
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  return ~crc;
}

void writeHeader(unsigned char* image, std::size_t size, App app, std::uint32_t version) {
  // `size` must be at least kHeaderSize, or this difference wraps around.
  const std::size_t payload = size - kHeaderSize;
  std::memcpy(image, kMagic, sizeof kMagic);
  std::memcpy(image + 8, app == App::main ? kMainTag : kSubTag, 4);
  writeLe32(image + 12, version);
  writeLe32(image + 16, static_cast<std::uint32_t>(payload));
  writeLe32(image + 20, crc32(image + kHeaderSize, payload));
  std::memset(image + 24, 0, 8);
}

Inspection inspect(const unsigned char* data, std::size_t size) {
  Inspection r;
  if (size < kHeaderSize) {
    r.problem = "shorter than the image header";
    return r;
  }
  if (std::memcmp(data, kMagic, sizeof kMagic) != 0) {
    r.problem = "bad magic";
    return r;
  }
  if (std::memcmp(data + 8, kMainTag, 4) == 0)
    r.app = App::main;
  else if (std::memcmp(data + 8, kSubTag, 4) == 0)
    r.app = App::sub;
  else {
    r.problem = "unknown application tag";
    return r;
  }
  r.version = readLe32(data + 12);
  // The version is kept even when a later check fails.
  if (readLe32(data + 16) != size - kHeaderSize) {
    r.problem = "length mismatch";
    return r;
  }
  if (readLe32(data + 20) != crc32(data + kHeaderSize, size - kHeaderSize))
    r.problem = "CRC mismatch";
  return r;
}

std::string versionText(std::uint32_t v) {
  // 0x010A03 gives "1.10.3": the major number comes from the top 16 bits, and minor and patch are
  // one byte each.
  return std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xFF) + "." +
         std::to_string(v & 0xFF);
}

}  // namespace benchfw::wire::image
