#include "probe/escape.h"

namespace benchfw::probe {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool isPrintableAscii(unsigned char c) { return c >= 0x20 && c < 0x7f; }

std::string hexByte(unsigned char c) { return {kHexDigits[c >> 4], kHexDigits[c & 0x0f]}; }

// The two forms differ only in how a byte outside printable ASCII is
// written: `\xHH` for a reader, `\u00HH` for JSON, whose strings must stay
// valid UTF-8 whatever the instrument sent.
std::string escapeEach(std::string_view bytes, const char* byteEscape) {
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
          text += byteEscape + hexByte(c);
        }
    }
  }
  return text;
}

}  // namespace

std::string escapeBytes(std::string_view bytes) { return escapeEach(bytes, "\\x"); }

std::string escapeBytesElided(std::string_view bytes, std::size_t shown) {
  if (bytes.size() <= shown) return escapeBytes(bytes);
  return escapeBytes(bytes.substr(0, shown)) + "...";
}

std::string jsonString(std::string_view bytes) { return "\"" + escapeEach(bytes, "\\u00") + "\""; }

}  // namespace benchfw::probe
