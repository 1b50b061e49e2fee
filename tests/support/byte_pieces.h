// Building expected wire bytes in tests from pieces as they stand on the
// wire: numbers byte by byte, texts as their bytes.
//   wire({{7}, "_hislip", {4}, "_tcp", {5}, "local", {0}, {0x00, 0x0C}})
#ifndef BENCHFW_TESTS_SUPPORT_BYTE_PIECES_H
#define BENCHFW_TESTS_SUPPORT_BYTE_PIECES_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace benchfw::test {

struct Piece {
  Piece(std::initializer_list<int> numbers) {
    for (int n : numbers) bytes.push_back(static_cast<std::uint8_t>(n));
  }
  Piece(const char* text) : Piece(std::string(text)) {}
  Piece(const std::string& text) : bytes(text.begin(), text.end()) {}
  Piece(const std::vector<std::uint8_t>& raw) : bytes(raw) {}
  std::vector<std::uint8_t> bytes;
};

inline std::vector<std::uint8_t> wire(std::initializer_list<Piece> pieces) {
  std::vector<std::uint8_t> out;
  for (const Piece& p : pieces) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
  return out;
}

}  // namespace benchfw::test

#endif
