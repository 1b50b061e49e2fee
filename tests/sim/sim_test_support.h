// Small helpers shared by the simulator's tests.
#ifndef BENCHFW_TESTS_SIM_SUPPORT_H
#define BENCHFW_TESTS_SIM_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "wire/image_format.h"

namespace benchfw::sim::testing_support {

// A valid placeholder image of `size` bytes for `app` (the layout the
// build's generator writes), with line feeds and NULs in its payload.
inline std::vector<std::uint8_t> makeImage(bool main, std::size_t size, std::uint32_t version) {
  std::vector<std::uint8_t> img(size);
  for (std::size_t i = image::headerSize; i < size; ++i)
    img[i] = static_cast<std::uint8_t>(i % 3 == 0 ? '\n' : i % 3 == 1 ? 0 : i);
  image::writeHeader(img.data(), size, main ? image::App::main : image::App::sub, version);
  return img;
}

// "<command> #9<nine digits><bytes>\n", as the updater sends a download.
inline std::string downloadMessage(const std::string& command, const std::vector<std::uint8_t>& img) {
  char count[16];
  std::snprintf(count, sizeof count, "%09zu", img.size());
  return command + " #9" + count + std::string(img.begin(), img.end()) + "\n";
}

}  // namespace benchfw::sim::testing_support

#endif
