// SHA-256, written from FIPS 180-4 for the tests: an oracle of its own for
// the digests the build writes into the probe (payload/image_digests.h).
#ifndef BENCHFW_TESTS_PROBE_SHA256_H
#define BENCHFW_TESTS_PROBE_SHA256_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace benchfw::test {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Takes the message in pieces of any size; finish() pads it and gives the
// digest, after which the object starts a new message.
class Sha256 {
 public:
  Sha256() { reset(); }
  void update(const void* data, std::size_t size);
  Sha256Digest finish();

 private:
  void reset();
  void compress(const std::uint8_t* block);

  std::array<std::uint32_t, 8> state_{};
  std::array<std::uint8_t, 64> pending_{};
  std::size_t pendingSize_ = 0;
  std::uint64_t messageBytes_ = 0;
};

Sha256Digest sha256(const void* data, std::size_t size);

// Lower-case hex, 64 digits.
std::string toHex(const Sha256Digest& digest);

}  // namespace benchfw::test

#endif
