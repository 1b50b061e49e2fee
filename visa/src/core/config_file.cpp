/*
 * Reads the library's configuration file, checks it line by line and serves its aliases and
 * serial-line settings to the rest of the library. Parser takes one line at a time and tracks the
 * open section through serial_ and inAliases_, writing into a Configuration that
 * parseConfiguration hands over only once every line has passed. loadConfiguration reads the file
 * with readFile, parses it, and swaps a new immutable Configuration into the shared State under
 * its mutex. Each lookup takes its own shared_ptr through current(), so a reload while a lookup
 * runs leaves that lookup's snapshot intact. Problems reach standard error through reportOnce.
 */
#include "core/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <utility>

#include "core/resource_find.h"
#include "core/resource_name.h"
#include "io/file_descriptor.h"
#include "transports/serial/serial_line.h"
#include "transports/transport.h"

namespace benchfw::visa {
namespace {

// Only A to Z change, whatever the locale, so matching never depends on the program's locale
// settings.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerCase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lowerAscii);
  return out;
}

// The size test comes first, so two strings of different lengths are refused without building
// lowered copies.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lowerCase(a) == lowerCase(b);
}

// Only spaces and tabs are trimmed; a trailing carriage return is already gone by the time
// parseConfiguration hands a line over.
std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// A value shown in a message: quoted, and cut short when long (the text
// is printable ASCII by then: the line was checked first).
std::string quoted(std::string_view text) {
  constexpr std::size_t kShown = 80;
  // For a 100-character value this gives a quote, the first 80 characters, then ..." to show that
  // the value was cut.
  std::string out = "\"" + std::string(text.substr(0, kShown));
  return out + (text.size() > kShown ? "...\"" : "\"");
}

// One value word from a short list, e.g. parity = even.
struct Word {
  std::string_view text;
  ViUInt16 value;
};

// Linear search in table order, ignoring case, so "EVEN" finds the even entry; on a miss *value is
// left as it was.
bool lookUp(std::span<const Word> words, std::string_view text, ViUInt16* value) {
  for (const Word& w : words) {
    if (equalsIgnoreCase(w.text, text)) {
      *value = w.value;
      return true;
    }
  }
  return false;
}

// For kParities this gives "none, odd, even, mark, space", which is used in the message for a
// value the table does not hold.
std::string listOf(std::span<const Word> words) {
  std::string out;
  for (const Word& w : words) out += (out.empty() ? "" : ", ") + std::string(w.text);
  return out;
}

constexpr Word kParities[] = {{"none", VI_ASRL_PAR_NONE},
                              {"odd", VI_ASRL_PAR_ODD},
                              {"even", VI_ASRL_PAR_EVEN},
                              {"mark", VI_ASRL_PAR_MARK},
                              {"space", VI_ASRL_PAR_SPACE}};
// 1.5 stop bits and DTR/DSR flow control have no termios form, and a
// serial line ends what it sends with a character or not at all: only what
// this library can put on the line is accepted.
constexpr Word kStopBits[] = {{"1", VI_ASRL_STOP_ONE}, {"2", VI_ASRL_STOP_TWO}};
constexpr Word kFlows[] = {{"none", VI_ASRL_FLOW_NONE},
                           {"xon_xoff", VI_ASRL_FLOW_XON_XOFF},
                           {"rts_cts", VI_ASRL_FLOW_RTS_CTS}};
constexpr Word kEndsIn[] = {{"none", VI_ASRL_END_NONE},
                            {"last_bit", VI_ASRL_END_LAST_BIT},
                            {"termchar", VI_ASRL_END_TERMCHAR}};
constexpr Word kEndsOut[] = {{"none", VI_ASRL_END_NONE}, {"termchar", VI_ASRL_END_TERMCHAR}};

// Holds the parse state between lines; a fresh Parser starts outside any section, so a setting
// before the first header is refused.
class Parser {
 public:
  Parser(Configuration* out, ConfigurationError* error) : out_(*out), error_(*error) {}

  bool line(std::size_t number, std::string_view text) {
    number_ = number;
    // The length and byte checks run before trimming, so every later message quotes only printable
    // text.
    if (text.size() > kMaxLineBytes)
      return fail("longer than " + std::to_string(kMaxLineBytes) + " bytes");
    for (char c : text) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u >= 0x7F)
        return fail("holds a byte that is not printable ASCII text");
    }
    text = trim(text);
    // A comment marker counts only as the first character after leading blanks; a # after a value
    // stays part of that value.
    if (text.empty() || text.front() == '#' || text.front() == ';') return true;
    if (text.front() == '[') return section(text);
    // Only the first = splits the line: "a = b=c" gives the key a and the value "b=c".
    const auto equals = text.find('=');
    if (equals == std::string_view::npos)
      return fail("is neither [section], name = value nor a # comment");
    const std::string_view key = trim(text.substr(0, equals));
    const std::string_view value = trim(text.substr(equals + 1));
    if (key.empty() || value.empty()) return fail("needs a name and a value: name = value");
    // section() clears both flags before it sets either, so at most one of these two branches can
    // apply.
    if (inAliases_) return alias(key, value);
    if (serial_) return setting(key, value);
    return fail("sets " + quoted(key) + " before any [section]");
  }

 private:
  // Always returns false, so each check can end with return fail(...); the message is prefixed
  // with the line number.
  bool fail(std::string message) {
    error_ = {number_, "line " + std::to_string(number_) + " " + std::move(message)};
    return false;
  }

  // text is not empty here because line() saw '[' first; "[" alone ends in '[' and is refused as
  // unclosed.
  bool section(std::string_view text) {
    if (text.back() != ']') return fail("opens a [section] that does not close");
    const std::string_view name = trim(text.substr(1, text.size() - 2));
    // The old section's state is dropped before any check can fail, so keys_ never carries over
    // from one section to the next.
    serial_ = nullptr;
    inAliases_ = false;
    keys_.clear();
    if (equalsIgnoreCase(name, "aliases")) {
      if (sawAliases_) return fail("repeats [aliases]");
      sawAliases_ = inAliases_ = true;
      return true;
    }
    std::string device;
    // A leading slash is taken as a device path as written; nothing checks here that the path
    // exists.
    if (!name.empty() && name.front() == '/') {
      device = std::string(name);
    } else {
      ResourceName parsed;
      if (parseResourceName(std::string(name).c_str(), &parsed) != VI_SUCCESS ||
          parsed.kind != ResourceName::Kind::serial || parsed.serialDevice.empty()) {
        return fail("names " + quoted(name) +
                    ", which is neither [aliases], a serial resource (ASRL1::INSTR, "
                    "ASRL/dev/ttyUSB0::INSTR) nor a device path (/dev/ttyUSB0)");
      }
      device = parsed.serialDevice;
    }
    // Paths are compared exactly, so /dev/ttyUSB0 and a link that points to it may each have a
    // section; sectionFor prefers the exact match.
    for (const SerialDefaults& s : out_.serialLines) {
      if (s.device == device) return fail("gives " + device + " a second section");
    }
    // push_back can move earlier elements, but the only pointer into the vector is serial_, which
    // was cleared above and is set again here.
    out_.serialLines.push_back(SerialDefaults{});
    serial_ = &out_.serialLines.back();
    serial_->device = std::move(device);
    return true;
  }

  bool alias(std::string_view name, std::string_view resource) {
    // name.front() is safe because line() refuses an empty key.
    const bool wellFormed =
        std::isalpha(static_cast<unsigned char>(name.front())) &&
        std::all_of(name.begin(), name.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
        });
    if (!wellFormed) {
      return fail("names the alias " + quoted(name) +
                  ": an alias starts with a letter and holds letters, digits, _, - and .");
    }
    ResourceName parsed;
    // A name that itself parses as a resource is refused, so an alias can never hide a real
    // resource name.
    if (parseResourceName(std::string(name).c_str(), &parsed) == VI_SUCCESS) {
      return fail("makes " + quoted(name) + " an alias, but it is a resource name itself");
    }
    if (parseResourceName(std::string(resource).c_str(), &parsed) != VI_SUCCESS) {
      return fail("gives the alias " + quoted(name) + " " + quoted(resource) +
                  ", which is not a resource name");
    }
    // Duplicates are found ignoring case, so Bench7 and bench7 collide.
    for (const Alias& a : out_.aliases) {
      if (equalsIgnoreCase(a.name, name))
        return fail("gives the alias " + quoted(name) + " a second time");
    }
    out_.aliases.push_back({std::string(name), std::string(resource), parsed.expanded});
    return true;
  }

  // Sets *out only when value is in words, so a refused value leaves that setting unset.
  bool word(std::span<const Word> words, std::string_view key, std::string_view value,
            std::optional<ViUInt16>* out) {
    ViUInt16 v = 0;
    if (!lookUp(words, value, &v)) {
      return fail("sets " + std::string(key) + " to " + quoted(value) + "; it takes " +
                  listOf(words));
    }
    *out = v;
    return true;
  }

  // Comma-separated flow words are ORed together: "rts_cts, xon_xoff" gives VI_ASRL_FLOW_RTS_CTS |
  // VI_ASRL_FLOW_XON_XOFF, and "none" is accepted only when no comma follows it.
  bool flow(std::string_view value) {
    ViUInt16 all = 0;
    while (!value.empty()) {
      const auto comma = value.find(',');
      const std::string_view one = trim(value.substr(0, comma));
      ViUInt16 v = 0;
      if (!lookUp(kFlows, one, &v) || (v == VI_ASRL_FLOW_NONE && comma != std::string_view::npos)) {
        return fail("sets flow_control to " + quoted(value) +
                    "; it takes none, xon_xoff, rts_cts, or rts_cts,xon_xoff");
      }
      all = static_cast<ViUInt16>(all | v);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      // Catches "rts_cts,", which would otherwise end the loop on an empty rest.
      if (comma != std::string_view::npos && trim(value).empty())
        return fail("ends flow_control with a comma");
    }
    serial_->flow = all;
    return true;
  }

  bool baud(std::string_view value) {
    unsigned long long n = 0;
    // At most ten digits fit in an unsigned long long, so strtoull cannot overflow; the 32-bit
    // test then refuses "4294967296" before it is narrowed.
    const bool digits = value.size() <= 10 && std::all_of(value.begin(), value.end(), [](char c) {
                          return c >= '0' && c <= '9';
                        });
    if (digits) n = std::strtoull(std::string(value).c_str(), nullptr, 10);
    if (!digits || n > 0xFFFFFFFFull || !isLineSpeed(static_cast<ViUInt32>(n))) {
      return fail("sets baud to " + quoted(value) +
                  ", which is not a line speed (9600, 19200, 38400, 57600, 115200, 230400, "
                  "460800, 921600...)");
    }
    serial_->baud = static_cast<ViUInt32>(n);
    return true;
  }

  // Keys are lower-cased before the duplicate test, so "Baud" and "baud" in one section count as
  // the same setting.
  bool setting(std::string_view key, std::string_view value) {
    const std::string name = lowerCase(key);
    if (std::find(keys_.begin(), keys_.end(), name) != keys_.end()) {
      return fail("sets " + quoted(key) + " a second time in this section");
    }
    // The key is recorded before its value is checked; a bad value ends the whole parse anyway.
    keys_.push_back(name);
    if (name == "baud") return baud(value);
    if (name == "data_bits") {
      constexpr Word kBits[] = {{"5", 5}, {"6", 6}, {"7", 7}, {"8", 8}};
      return word(kBits, name, value, &serial_->dataBits);
    }
    if (name == "parity") return word(kParities, name, value, &serial_->parity);
    if (name == "stop_bits") return word(kStopBits, name, value, &serial_->stopBits);
    if (name == "flow_control") return flow(value);
    if (name == "end_in") return word(kEndsIn, name, value, &serial_->endIn);
    if (name == "end_out") return word(kEndsOut, name, value, &serial_->endOut);
    return fail("sets " + quoted(key) +
                ", which is no setting of a serial line (baud, data_bits, parity, stop_bits, "
                "flow_control, end_in, end_out)");
  }

  Configuration& out_;
  ConfigurationError& error_;
  std::size_t number_ = 0;
  bool sawAliases_ = false;
  bool inAliases_ = false;
  SerialDefaults* serial_ = nullptr;  // points into out_.serialLines, which only grows at a section
  std::vector<std::string> keys_;     // the settings the current section has given
};

// ---- the library's configuration ----------------------------------------

struct State {
  // Guards every field below; current() and pathInUse() hold it only long enough to copy a field
  // out.
  std::mutex mutex;
  // Starts empty, so lookups made before any load find no aliases and no serial sections.
  std::shared_ptr<const Configuration> current = std::make_shared<Configuration>();
  std::string testPath;
  std::string lastReported;
};

// A function-local static is built on first use, and C++ makes that first construction
// thread-safe.
State& state() {
  static State s;
  return s;
}

std::shared_ptr<const Configuration> current() {
  std::lock_guard lock(state().mutex);
  return state().current;
}

std::string pathInUse() {
  std::lock_guard lock(state().mutex);
  return state().testPath.empty() ? std::string(kConfigurationFile) : state().testPath;
}

// A message for whoever runs the program: the library has no other way to
// say which line of its file is wrong. Once, so that a program that retries
// does not repeat it.
void reportOnce(const std::string& message) {
  std::lock_guard lock(state().mutex);
  if (message == state().lastReported) return;
  state().lastReported = message;
  std::fputs(("benchfw VISA: " + message + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// The file's bytes; false with a message when it exists but cannot be read
// whole. A missing file leaves `text` empty.
bool readFile(const std::string& path, std::string* text, std::string* why) {
  // O_NONBLOCK keeps open from waiting on a FIFO, O_NOCTTY keeps a terminal from becoming the
  // controlling one, and fstat then refuses anything that is not a regular file.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    // A missing file is not an error: text stays empty and parses to an empty configuration.
    if (errno == ENOENT) return true;
    *why = std::string("cannot be read: ") + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "is not a regular file";
    return false;
  }
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::string("cannot be read: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    text->append(chunk, static_cast<std::size_t>(n));
    // The size is checked after each append, so at most 64 KiB plus one 4 KiB chunk is ever held.
    if (text->size() > kMaxConfigurationBytes) {
      *why = "is larger than " + std::to_string(kMaxConfigurationBytes / 1024) + " KiB";
      return false;
    }
  }
}

// The configured settings of `device`: those of its own section, or else
// of a section naming the same terminal by another path (a link in
// /dev/serial/by-id, say).
const SerialDefaults* sectionFor(const Configuration& config, const std::string& device) {
  for (const SerialDefaults& s : config.serialLines) {
    if (s.device == device) return &s;
  }
  char real[PATH_MAX];
  // A device path that cannot be resolved has no section apart from an exact match; sections whose
  // own paths cannot be resolved are skipped.
  if (!::realpath(device.c_str(), real)) return nullptr;
  for (const SerialDefaults& s : config.serialLines) {
    char other[PATH_MAX];
    if (::realpath(s.device.c_str(), other) && std::strcmp(real, other) == 0) return &s;
  }
  return nullptr;
}

}  // namespace

bool parseConfiguration(std::string_view text, Configuration* out, ConfigurationError* error) {
  // Built locally so that *out is untouched when any line fails.
  Configuration parsed;
  if (text.size() > kMaxConfigurationBytes) {
    *error = {0, "is larger than " + std::to_string(kMaxConfigurationBytes / 1024) + " KiB"};
    return false;
  }
  Parser parser(&parsed, error);
  std::size_t number = 1;
  while (!text.empty()) {
    // Splitting on \n and dropping one trailing \r accepts CRLF files; a last line without a
    // newline is still parsed, and a final newline adds no extra empty line.
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!parser.line(number++, line)) return false;
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  *out = std::move(parsed);
  return true;
}

ViStatus loadConfiguration() {
  const std::string path = pathInUse();
  std::string text, why;
  Configuration parsed;
  ConfigurationError error;
  // Each failure returns before the swap, so the configuration loaded earlier stays in use.
  if (!readFile(path, &text, &why)) {
    reportOnce(path + " " + why);
    return VI_ERROR_INV_SETUP;
  }
  if (!parseConfiguration(text, &parsed, &error)) {
    reportOnce(path + ":" + std::to_string(error.line) + ": " + error.message);
    return VI_ERROR_INV_SETUP;
  }
  // The Configuration is built outside the lock; the lock covers only the pointer swap.
  auto loaded = std::make_shared<const Configuration>(std::move(parsed));
  std::lock_guard lock(state().mutex);
  state().current = std::move(loaded);
  return VI_SUCCESS;
}

std::string resolveAlias(const char* name) {
  if (!name) return {};
  // Read no further than a resource name may reach (255 characters): one
  // longer is refused by the parser all the same, from its first 256.
  const std::string given(name, ::strnlen(name, kMaxResourceNameBytes + 1));
  const auto config = current();
  for (const Alias& a : config->aliases) {
    if (equalsIgnoreCase(a.name, given)) return a.resource;
  }
  return given;
}

// Aliases are searched in file order, so when two aliases name the same resource the first one is
// returned.
std::string aliasOf(const std::string& expanded) {
  const auto config = current();
  for (const Alias& a : config->aliases) {
    if (equalsIgnoreCase(a.expanded, expanded)) return a.name;
  }
  return {};
}

std::vector<std::string> withAliasedResources(std::vector<std::string> found) {
  const auto config = current();
  // A resource is compared against entries already pushed as well, so two aliases of one resource
  // add it only once, after the entries found.
  for (const Alias& a : config->aliases) {
    const bool listed = std::any_of(found.begin(), found.end(), [&](const std::string& f) {
      return equalsIgnoreCase(f, a.expanded);
    });
    if (!listed) found.push_back(a.expanded);
  }
  return found;
}

bool anAliasMatches(const ResourcePattern& pattern, const std::string& expanded) {
  const auto config = current();
  return std::any_of(config->aliases.begin(), config->aliases.end(), [&](const Alias& a) {
    // The pattern is tested against the alias name, not against the resource it stands for.
    return equalsIgnoreCase(a.expanded, expanded) && pattern.matches(a.name);
  });
}

ViStatus applySerialDefaults(const std::string& device, Transport& transport) {
  const auto config = current();
  const SerialDefaults* line = sectionFor(*config, device);
  // A device with no section keeps VISA's defaults and opens without error.
  if (!line) return VI_SUCCESS;
  struct Setting {
    const char* key;
    ViAttr attr;
    std::optional<ViAttrState> value;
  };
  // Data bits before the end of input: the last bit moves with them.
  const Setting settings[] = {
      {"baud", VI_ATTR_ASRL_BAUD, line->baud},
      {"data_bits", VI_ATTR_ASRL_DATA_BITS, line->dataBits},
      {"parity", VI_ATTR_ASRL_PARITY, line->parity},
      {"stop_bits", VI_ATTR_ASRL_STOP_BITS, line->stopBits},
      {"flow_control", VI_ATTR_ASRL_FLOW_CNTRL, line->flow},
      {"end_in", VI_ATTR_ASRL_END_IN, line->endIn},
      {"end_out", VI_ATTR_ASRL_END_OUT, line->endOut},
  };
  for (const Setting& s : settings) {
    // Settings stop at the first one the transport refuses; those before it stay applied on the
    // transport.
    if (!s.value || transport.setAttribute(s.attr, *s.value) == VI_SUCCESS) continue;
    reportOnce(pathInUse() + ": " + device + " does not take its " + s.key + " (" +
               std::to_string(*s.value) + ")");
    return VI_ERROR_INV_SETUP;
  }
  return VI_SUCCESS;
}

// Takes effect at the next loadConfiguration; clearing lastReported lets a message that was
// already printed show once again.
void useConfigurationFileForTests(std::string path) {
  std::lock_guard lock(state().mutex);
  state().testPath = std::move(path);
  state().lastReported.clear();
}

}  // namespace benchfw::visa
