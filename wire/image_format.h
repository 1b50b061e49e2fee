// Layout of the placeholder firmware images that our build generates when no
// real images are given, with its one writer and its one reader. The
// updater never reads this: it sends images as opaque bytes. The generator
// (tools/) writes it and the simulator checks it, so that a rehearsal
// catches an image that was cut, corrupted or sent to the wrong
// application.
//
//   offset  size  field
//   0       8     magic "BFWIMAGE"
//   8       4     application: "MAIN" or "SUB "
//   12      4     version, little endian: major << 16 | minor << 8 | patch
//   16      4     payload length in bytes, little endian (image size - 32)
//   20      4     CRC-32 (IEEE 802.3, reflected, as zlib) of the payload
//   24      8     zero
//   32      ...   payload
#ifndef BENCHFW_WIRE_IMAGE_FORMAT_H
#define BENCHFW_WIRE_IMAGE_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace benchfw::wire::image {

inline constexpr std::size_t kHeaderSize = 32;
inline constexpr char kMagic[8] = {'B', 'F', 'W', 'I', 'M', 'A', 'G', 'E'};
inline constexpr char kMainTag[4] = {'M', 'A', 'I', 'N'};
inline constexpr char kSubTag[4] = {'S', 'U', 'B', ' '};

enum class App { main, sub };

// CRC-32 (IEEE 802.3, reflected, as zlib), continued over more bytes.
std::uint32_t crc32Update(std::uint32_t crc, const unsigned char* data, std::size_t size);
inline std::uint32_t crc32(const unsigned char* data, std::size_t size) {
  return crc32Update(0, data, size);
}

// Fills in the header of an image of `size` bytes (at least kHeaderSize)
// whose payload already stands behind it: magic, application, version,
// payload length and the payload's CRC-32.
void writeHeader(unsigned char* image, std::size_t size, App app, std::uint32_t version);

// What a check of an image found. `problem` is empty for a good image.
struct Inspection {
  std::string problem;
  App app = App::main;
  std::uint32_t version = 0;
};

// Checks magic, application tag, length and CRC of a placeholder image.
Inspection inspect(const unsigned char* data, std::size_t size);

// "2.5.1" for 0x020501.
std::string versionText(std::uint32_t version);

}  // namespace benchfw::wire::image

#endif
