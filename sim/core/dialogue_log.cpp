/*
 * Writes timestamped lines to the open file under a mutex, flushing each one; with no file open,
 * every line is dropped. received() and sent() format their text and pass it to line(). The static
 * helpers only format text: escaped or quoted bytes, a block summary, a duration.
 */
#include "sim/core/dialogue_log.h"

#include <cinttypes>

namespace benchfw::sim {

// Timestamps count from construction, not from open().
DialogueLog::DialogueLog() : start_(std::chrono::steady_clock::now()) {}

DialogueLog::~DialogueLog() {
  if (file_) std::fclose(file_);
}

// The file is opened before the mutex is taken; on failure any earlier file stays in use, and on
// success it is closed and replaced.
bool DialogueLog::open(const std::string& path, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    if (error) *error = "cannot write the log file " + path;
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_) std::fclose(file_);
  file_ = f;
  return true;
}

bool DialogueLog::enabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_ != nullptr;
}

void DialogueLog::line(std::string_view who, std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!file_) return;
  // Printed with three decimals: 1.5 s since the start shows as "1.500".
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // %.*s with explicit sizes, because a string_view need not end in a null character.
  std::fprintf(file_, "%.3f %.*s %.*s\n", seconds, static_cast<int>(who.size()), who.data(),
               static_cast<int>(text.size()), text.data());
  // Line by line, so that a log read while the simulator runs (or after it
  // was killed) is complete up to the last event.
  std::fflush(file_);
}

// Not escaped here: the caller passes text that is already escaped.
void DialogueLog::received(std::string_view who, std::string_view shownMessage) {
  line(who, "<- \"" + std::string(shownMessage) + "\"");
}

void DialogueLog::sent(std::string_view who, std::string_view bytes) {
  line(who, "-> " + quote(bytes));
}

// The limit counts raw bytes, not escaped ones: 5000 bytes with limit 4096 show the first 4096
// escaped, then " ... (904 more bytes)".
std::string DialogueLog::quote(std::string_view bytes, std::size_t limit) {
  const std::size_t shown = bytes.size() < limit ? bytes.size() : limit;
  std::string out = "\"" + escape(bytes.substr(0, shown)) + "\"";
  if (shown < bytes.size()) out += " ... (" + std::to_string(bytes.size() - shown) + " more bytes)";
  return out;
}

std::string DialogueLog::escape(std::string_view bytes) {
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        // Bytes 0x20 to 0x7E stay as they are; any other byte becomes two lower-case hex digits,
        // e.g. 0x1B as "\x1b".
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          static constexpr char kHexDigits[] = "0123456789abcdef";
          out += "\\x";
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 0xF];
        }
    }
  }
  return out;
}

std::string DialogueLog::blockSummary(std::size_t size, std::uint32_t crc) {
  char text[64];
  // %08 zero-pads the CRC to eight hex digits: 0xabc shows as "00000abc".
  std::snprintf(text, sizeof text, "<block %zu bytes crc32 %08" PRIx32 ">", size, crc);
  return text;
}

std::string DialogueLog::seconds(std::chrono::milliseconds duration) {
  char text[32];
  // 1600 ms becomes "1.600 s".
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(duration.count()) / 1000.0);
  return text;
}

}  // namespace benchfw::sim
