#include "resource_find.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "resource_name.h"
#include "session_table.h"
#include "usb_bus.h"

namespace benchfw::visa {
namespace {

// Characters that are plain in a resource expression but special to the
// regular expression it becomes.
bool needsEscape(char c) { return std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos; }

// One [list] or [^list], from just after its '['; false when it never closes.
bool translateList(std::string_view expr, std::size_t* i, std::string* out) {
  out->push_back('[');
  std::size_t j = *i;
  if (j < expr.size() && expr[j] == '^') out->push_back(expr[j++]);
  const std::size_t first = j;
  for (; j < expr.size(); ++j) {
    char c = expr[j];
    if (c == ']' && j > first) {
      out->push_back(']');
      *i = j;
      return true;
    }
    if (c == '\\') {
      if (++j == expr.size()) return false;
      c = expr[j];
    }
    if (c == '\\' || c == ']' || c == '[' || c == '^') out->push_back('\\');
    out->push_back(c);
  }
  return false;
}

// The expression as an ECMAScript regular expression; false when malformed.
// A repeat must follow something it can repeat: a character, a list, `?`
// or a closed group (not the start, "(", "|" or another repeat).
bool translate(std::string_view expr, std::string* out) {
  bool repeatable = false;
  for (std::size_t i = 0; i < expr.size(); ++i) {
    const char c = expr[i];
    const bool wasRepeatable = repeatable;
    repeatable = c != '*' && c != '+' && c != '|' && c != '(';
    switch (c) {
      case '?': out->push_back('.'); break;
      case '*':
      case '+':
        if (!wasRepeatable) return false;
        out->push_back(c);
        break;
      case '|':
      case '(':
      case ')':
        out->push_back(c);
        break;
      case '[':
        ++i;
        if (!translateList(expr, &i, out)) return false;
        break;
      case '\\':
        if (++i == expr.size()) return false;
        if (needsEscape(expr[i])) out->push_back('\\');
        out->push_back(expr[i]);
        break;
      case '{':  // an attribute expression
        return false;
      default:
        if (needsEscape(c)) out->push_back('\\');
        out->push_back(c);
    }
  }
  return !out->empty();
}

std::string readLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool isCharacterDevice(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// The kernel's serial ports: a ttyS port only when a UART is behind it
// (its sysfs `type` is not 0, PORT_UNKNOWN); USB serial adapters and
// modems (ttyUSB, ttyACM) whenever they are there.
void serialPorts(std::vector<std::string>* out) {
  DIR* dir = opendir("/sys/class/tty");
  if (!dir) return;
  std::vector<std::pair<int, std::string>> numbered;
  std::vector<std::string> named;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (!isCharacterDevice("/dev/" + name)) continue;
    if (name.rfind("ttyS", 0) == 0 && name.size() > 4 &&
        std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        name.size() < 9) {
      const std::string type = readLine("/sys/class/tty/" + name + "/type");
      if (!type.empty() && type != "0") numbered.emplace_back(std::stoi(name.substr(4)), name);
    } else if (name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0) {
      named.push_back(name);
    }
  }
  closedir(dir);
  std::sort(numbered.begin(), numbered.end());
  std::sort(named.begin(), named.end());
  for (const auto& [n, name] : numbered) out->push_back("ASRL" + std::to_string(n + 1) + "::INSTR");
  for (const std::string& name : named) out->push_back("ASRL/dev/" + name + "::INSTR");
}

std::string hex4(unsigned value) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) text.push_back(kDigits[(value >> shift) & 0xF]);
  return text;
}

// The USBTMC devices of the bus viOpen uses, by vendor id, product id and
// serial number; with the interface number when a device has several
// USBTMC interfaces. A device whose serial number cannot be read or
// written in a resource name is left out: it could not be opened by name.
void usbtmcDevices(std::vector<std::string>* out) {
  std::vector<std::unique_ptr<usb::Device>> devices;
  usbBus().openUsbtmc(&devices);
  for (auto& device : devices) {
    std::string serial;
    if (device->serialNumber(&serial) != usb::Result::ok) continue;
    std::vector<unsigned> numbers;
    for (const usb::InterfaceDescriptor& intf : device->interfaces()) {
      if (intf.interfaceClass == 0xFE && intf.subclass == 3) numbers.push_back(intf.number);
    }
    const std::string base = "USB0::" + hex4(device->vendorId()) + "::" + hex4(device->productId()) +
                             "::" + serial;
    for (unsigned number : numbers) {
      std::string name = base + (numbers.size() > 1 ? "::" + std::to_string(number) : "") + "::INSTR";
      ResourceName parsed;
      if (parseResourceName(name.c_str(), &parsed) == VI_SUCCESS) out->push_back(std::move(name));
    }
  }
}

}  // namespace

std::optional<ResourcePattern> ResourcePattern::compile(std::string_view expr) {
  std::string re;
  if (!translate(expr, &re)) return std::nullopt;
  try {
    return ResourcePattern(std::regex(re, std::regex::ECMAScript | std::regex::icase));
  } catch (const std::regex_error&) {
    return std::nullopt;  // "**", "(a", "a)", "|" misplaced...
  }
}

bool ResourcePattern::matches(const std::string& name) const { return std::regex_match(name, re_); }

std::vector<std::string> resourcesToFind() {
  std::vector<std::string> names;
  serialPorts(&names);
  usbtmcDevices(&names);
  for (std::string& name : SessionTable::instance().openResources()) names.push_back(std::move(name));
  // Without repeats (two sessions to one instrument), first place kept.
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (std::string& name : names) {
    std::string key = name;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (seen.insert(key).second) unique.push_back(std::move(name));
  }
  return unique;
}

}  // namespace benchfw::visa
