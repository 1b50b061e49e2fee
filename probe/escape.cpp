#include "probe/escape.h"

namespace benchfw::probe {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool isPrintableAscii(unsigned char c) { return c >= 0x20 && c < 0x7f; }

std::string hexByte(unsigned char c) { return {kHexDigits[c >> 4], kHexDigits[c & 0x0f]}; }

}  // namespace

std::string escapeBytes(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': text += "\\\\"; break;
      case '"': text += "\\\""; break;
      case '\n': text += "\\n"; break;
      case '\r': text += "\\r"; break;
      case '\t': text += "\\t"; break;
      default:
        if (isPrintableAscii(c)) {
          text += ch;
        } else {
          text += "\\x" + hexByte(c);
        }
    }
  }
  return text;
}

std::string escapeBytesElided(std::string_view bytes, std::size_t shown) {
  if (bytes.size() <= shown) return escapeBytes(bytes);
  return escapeBytes(bytes.substr(0, shown)) + "...";
}

std::string jsonString(std::string_view bytes) {
  std::string text = "\"";
  text.reserve(bytes.size() + 2);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': text += "\\\\"; break;
      case '"': text += "\\\""; break;
      case '\n': text += "\\n"; break;
      case '\r': text += "\\r"; break;
      case '\t': text += "\\t"; break;
      default:
        if (isPrintableAscii(c)) {
          text += ch;
        } else {
          text += "\\u00" + hexByte(c);
        }
    }
  }
  return text + "\"";
}

}  // namespace benchfw::probe
