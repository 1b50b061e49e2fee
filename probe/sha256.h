// SHA-256, so that a technician can tell which images a build carries by
// comparing their digests with the ones the firmware came with.
#ifndef BENCHFW_PROBE_SHA256_H
#define BENCHFW_PROBE_SHA256_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace benchfw::probe {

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

}  // namespace benchfw::probe

#endif
