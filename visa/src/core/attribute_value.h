// How attribute values reach a viGetAttribute caller: through a void* to
// a variable of the attribute's own type, which may be narrower than any
// ViAttrState and need not be aligned for a wider one.
#ifndef BENCHFW_VISA_CORE_ATTRIBUTE_VALUE_H
#define BENCHFW_VISA_CORE_ATTRIBUTE_VALUE_H

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace benchfw::visa {

// VISA hands string attributes back in a caller's ViChar[256].
constexpr std::size_t kAttrStringSize = 256;

template <typename T>
void storeAttribute(void* out, T value) {
  std::memcpy(out, &value, sizeof value);
}

// Cut to the caller's buffer, always terminated.
inline void storeAttributeString(void* out, const std::string& text) {
  const std::size_t n = std::min(text.size(), kAttrStringSize - 1);
  std::memcpy(out, text.data(), n);
  static_cast<char*>(out)[n] = '\0';
}

}  // namespace benchfw::visa

#endif
