// Which resource names can only lead to this machine. Apart from the
// rehearsal's entry point (rehearsal.cpp), so that a program that judges
// names as the rehearsal does (benchfw-probe) links none of the update.
#include "driver/rehearsal.h"

namespace benchfw {
namespace {

constexpr std::string_view kFieldSeparator = "::";

// ASCII only: resource keywords are case-insensitive whatever the locale.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

// Takes `prefix` off the front of `text` when it is there.
bool consume(std::string_view& text, std::string_view prefix, bool ignoreCase) {
  if (text.size() < prefix.size()) return false;
  const std::string_view head = text.substr(0, prefix.size());
  if (ignoreCase ? !equalsIgnoreCase(head, prefix) : head != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

std::size_t leadingDigits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && isDigit(text[n])) ++n;
  return n;
}

// "0" to "255" in decimal, without leading zeros: some resolvers read
// "0177" as octal, and a name that means different things to different
// libraries is no name to trust.
bool isOctet(std::string_view part) {
  if (part.empty() || part.size() > 3 || leadingDigits(part) != part.size()) return false;
  if (part.size() > 1 && part[0] == '0') return false;
  int value = 0;
  for (char c : part) value = value * 10 + (c - '0');
  return value <= 255;
}

bool isLoopbackIpv4(std::string_view host) {
  if (!consume(host, "127.", false)) return false;
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = host.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return false;
    if (!isOctet(host.substr(0, dot))) return false;
    host.remove_prefix(i < 2 ? dot + 1 : host.size());
  }
  return true;
}

bool isLoopbackHost(std::string_view host) {
  return equalsIgnoreCase(host, "localhost") || host == "[::1]" || isLoopbackIpv4(host);
}

// The rest of the name after the host or terminal: nothing, or further
// fields. Anything else would make the field longer than what was checked.
bool endsField(std::string_view rest) {
  return rest.empty() || rest.substr(0, 2) == kFieldSeparator;
}

// TCPIP[board]::host[::...]
bool isLoopbackTcpip(std::string_view resource) {
  if (!consume(resource, "TCPIP", true)) return false;
  resource.remove_prefix(leadingDigits(resource));
  if (!consume(resource, kFieldSeparator, false)) return false;
  // A bracketed IPv6 literal holds "::" itself.
  const std::size_t end = resource.substr(0, 1) == "["
                              ? resource.find(']') + 1  // npos + 1 == 0: no host
                              : resource.find(kFieldSeparator);
  const std::string_view host = resource.substr(0, end);
  return isLoopbackHost(host) && endsField(resource.substr(host.size()));
}

// ASRL/dev/pts/N[::...]: a pseudo-terminal, as a simulator opens one.
bool isPseudoTerminal(std::string_view resource) {
  if (!consume(resource, "ASRL", true) || !consume(resource, "/dev/pts/", false)) return false;
  const std::size_t digits = leadingDigits(resource);
  return digits > 0 && endsField(resource.substr(digits));
}

}  // namespace

bool namesInstrumentOnThisMachine(std::string_view resource) {
  return isLoopbackTcpip(resource) || isPseudoTerminal(resource);
}

}  // namespace benchfw
