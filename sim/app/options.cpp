/*
 * Turns the simulator's command line into SimOptions and builds its usage text, both from the one
 * kOptions table. parseOptions looks each argument up with findOption, taking a value either after
 * '=' or from the next argument. It then calls that row's apply function with a Given that bundles
 * the flag, value, options and error text. The apply functions check values with shared parsers
 * (parseUnsigned, parseSeconds, parseApp) and fill either the front settings or the instrument's
 * Faults; reply and error texts go through decodeEscapes. usageText walks the same table in order
 * and opens a new heading whenever the section changes.
 */
#include "sim/app/options.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include "sim/core/commands.h"
#include "sim/fronts/socket_address.h"
#include "wire/block_header.h"

namespace benchfw::sim {
namespace {

// Longest repetition "\{N}" accepted: a reply is held in memory whole.
constexpr unsigned long kMaxRepeat = 10'000'000;
// Bounds of the limits a user may set: each client is a thread, and the
// smallest input buffer still takes every message the updater sends.
constexpr unsigned long long kMaxClientsLimit = 1024;
// 256 bytes at least and 64u << 20 = 67108864 at most, the same figures the --input-buffer error
// text names.
constexpr unsigned long long kInputBufferLeast = 256;
constexpr unsigned long long kInputBufferLimit = 64u << 20;
// The longest label of a DNS name.
constexpr std::size_t kMaxHostLabel = 63;

// Takes digits only: no sign, space or prefix, and an empty text fails. At most 19 digits are
// allowed, so the value cannot overflow 64 bits before the limit test, since 9999999999999999999
// is below 2^64; a caller passing ~0ull as the limit accepts any 19-digit number. Example: "0042"
// with limit 100 gives 42, and "101" fails. On failure out is left as it was.
bool parseUnsigned(std::string_view text, unsigned long long limit, unsigned long long& out) {
  if (text.empty() || text.size() > 19) return false;
  unsigned long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > limit) return false;
  out = value;
  return true;
}

// The whole text must be a number strtod accepts, with nothing after it; NaN, infinity, negatives
// and anything above a day (86400) fail. The result is rounded to the nearest millisecond, so
// "2.5" gives 2500 ms and "0" gives 0.
bool parseSeconds(const std::string& text, std::chrono::milliseconds& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(value) || value < 0 || value > 86400)
    return false;
  out = std::chrono::milliseconds(static_cast<long long>(std::llround(value * 1000)));
  return true;
}

bool parseApp(const std::string& text, App& out) {
  if (text == "main")
    out = App::main;
  else if (text == "sub")
    out = App::sub;
  else
    return false;
  return true;
}

// Parses N[:CODE,TEXT]. Without a colon the whole value is N, and the entry keeps the default -300
// with "Device-specific error". With a colon, CODE must be a whole decimal in the 16-bit signed
// range and a comma must follow it; TEXT loses one pair of enclosing quotes and is then unescaped.
// Example: 3:-350,"Queue overflow" gives the third :SYST:ERR? the code -350 and the text Queue
// overflow.
bool parseErrorAt(const std::string& value, Faults& faults, std::string& error) {
  const auto colon = value.find(':');
  unsigned long long n = 0;
  if (!parseUnsigned(std::string_view(value).substr(0, colon), ~0ull, n) || n == 0) {
    error = "--error-at needs N[:CODE,TEXT] with N from 1: " + value;
    return false;
  }
  ErrorEntry entry{-300, "Device-specific error"};
  if (colon != std::string::npos) {
    const std::string rest = value.substr(colon + 1);
    const auto comma = rest.find(',');
    errno = 0;
    char* end = nullptr;
    const std::string code = rest.substr(0, comma);
    const long parsed = std::strtol(code.c_str(), &end, 10);
    // code is the text up to the comma, so with no comma it is all of rest; a valid-looking code
    // without a comma is still refused by the npos test.
    if (code.empty() || *end != '\0' || errno != 0 || parsed < -32768 || parsed > 32767 ||
        comma == std::string::npos) {
      error = "--error-at needs N[:CODE,TEXT], CODE an integer: " + value;
      return false;
    }
    entry.code = static_cast<int>(parsed);
    // The text may be quoted as it appears on the wire: CODE,"TEXT".
    std::string text = rest.substr(comma + 1);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
      text = text.substr(1, text.size() - 2);
    if (!decodeEscapes(text, entry.text, error)) return false;
  }
  // Giving the same N again replaces the earlier entry.
  faults.errorAt[n] = entry;
  return true;
}

// Splits at the first '=', so TEXT may itself hold '='. With no '=' the whole value goes to
// resolveHeader, but the npos test refuses it anyway. The header must name a query, and the
// decoded text is stored under its id, replacing any earlier --reply for that query.
bool parseReply(const std::string& value, Faults& faults, std::string& error) {
  const auto equals = value.find('=');
  const auto id = resolveHeader(std::string_view(value).substr(0, equals));
  if (equals == std::string::npos || !id || !isQuery(*id)) {
    error = "--reply needs QUERY=TEXT with a query this instrument knows: " + value;
    return false;
  }
  return decodeEscapes(value.substr(equals + 1), faults.replies[*id], error);
}

// Without a prefix only the byte count is set and dropApp keeps what it held; with main: or sub:
// the application is set too. BYTES is bounded by wire::block::kLargestCount.
bool parseDrop(const std::string& value, Faults& faults, std::string& error) {
  std::string count = value;
  const auto colon = value.find(':');
  if (colon != std::string::npos) {
    App app;
    if (!parseApp(value.substr(0, colon), app)) {
      error = "--drop-download needs [main:|sub:]BYTES: " + value;
      return false;
    }
    faults.dropApp = app;
    count = value.substr(colon + 1);
  }
  unsigned long long bytes = 0;
  if (!parseUnsigned(count, wire::block::kLargestCount, bytes)) {
    error = "--drop-download needs [main:|sub:]BYTES: " + value;
    return false;
  }
  faults.dropDownloadAfter = bytes;
  return true;
}

// Parses HEADER[@N] with N defaulting to 1; unlike the reply flags, any known header is taken,
// command or query. The N test runs only when '@' is present, so "HEADER@0" and "HEADER@" fail
// while a bare "HEADER" stores 1.
bool parseResetAfter(const std::string& value, Faults& faults, std::string& error) {
  const auto at = value.find('@');
  const auto id = resolveHeader(std::string_view(value).substr(0, at));
  unsigned long long n = 1;
  if (!id || (at != std::string::npos &&
              (!parseUnsigned(std::string_view(value).substr(at + 1), ~0ull, n) || n == 0))) {
    error =
        "--reset-after needs HEADER[@N] with a header this instrument knows, N from 1: " + value;
    return false;
  }
  faults.resetAfter[*id] = n;
  return true;
}

// Parses QUERY=S|never[@N]. The seconds part is everything between '=' and '@'; the word never
// sets the never flag, and the short-circuit then skips parseSeconds. With no '=', when is empty
// and parseSeconds refuses it. Example: "QUERY=0.5@3" stores a 500 ms delay for the third such
// query.
bool parseDelayReply(const std::string& value, Faults& faults, std::string& error) {
  const auto equals = value.find('=');
  const auto id = resolveHeader(std::string_view(value).substr(0, equals));
  const std::string when = equals == std::string::npos ? "" : value.substr(equals + 1);
  const auto at = when.find('@');
  const std::string delay = when.substr(0, at);
  DelayedReply reply;
  reply.never = delay == "never";
  unsigned long long nth = 1;
  const bool ok = id && isQuery(*id) && (reply.never || parseSeconds(delay, reply.delay)) &&
                  (at == std::string::npos ||
                   (parseUnsigned(std::string_view(when).substr(at + 1), ~0ull, nth) && nth > 0));
  // nth is stored before the check, but the reply only reaches faults once every part has passed.
  reply.nth = nth;
  if (!ok) {
    error =
        "--delay-reply needs QUERY=SECONDS|never[@N] with a query this instrument knows, "
        "seconds from 0 to 86400, N from 1: " +
        value;
    return false;
  }
  faults.delayedReplies[*id] = reply;
  return true;
}

bool parseUnterminated(const std::string& value, Faults& faults, std::string& error) {
  const auto id = resolveHeader(value);
  if (!id || !isQuery(*id)) {
    error = "--no-terminator needs a query this instrument knows: " + value;
    return false;
  }
  // The set makes a repeated query harmless.
  faults.unterminated.insert(*id);
  return true;
}

// stat follows symbolic links and access tests write permission for the real user; the directory
// must already exist when the options are read.
bool isWritableDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(path.c_str(), W_OK) == 0;
}

// One flag as it is applied: its name and the value given (empty for a
// flag that takes none), the options it fills, and where a refusal goes.
struct Given {
  // All four members are references: a Given is built as a temporary for one apply call and must
  // not outlive the strings it names.
  const std::string& flag;
  const std::string& value;
  SimOptions& options;
  std::string& error;

  // Refuses the value for not being `what`.
  bool bad(const char* what) const {
    // For example: --port needs a port number 0-65535, not 'x'. Returning false lets callers write
    // parse(...) || g.bad(...) and return a single result.
    error = flag + " needs " + what + ", not '" + value + "'";
    return false;
  }
};

bool turnOn(bool& flag) {
  flag = true;
  return true;
}

Faults& faults(const Given& g) { return g.options.instrument.faults; }

// A whole number from `least` to `limit` into `out`, or the flag's error
// naming `what` it needs.
template <typename T>
bool setNumber(const Given& g, unsigned long long least, unsigned long long limit, const char* what,
               T& out) {
  // The range test runs on the 64-bit value before the cast, so limit is what bounds the stored
  // number; a value under least gets the same message.
  unsigned long long n = 0;
  if (!parseUnsigned(g.value, limit, n) || n < least) return g.bad(what);
  out = static_cast<T>(n);
  return true;
}

bool setPort(const Given& g, std::uint16_t& out) {
  return setNumber(g, 0, 65535, "a port number 0-65535", out);
}

bool setSeconds(const Given& g, std::chrono::milliseconds& out) {
  return parseSeconds(g.value, out) || g.bad("seconds from 0 to 86400");
}

bool setPath(const Given& g, const char* what, std::string& out) {
  if (g.value.empty()) return g.bad(what);
  out = g.value;
  return true;
}

bool setListen(const Given& g) {
  // An IPv6 literal may come bracketed, as in a resource string.
  const std::string& value = g.value;
  // The size() > 2 test keeps "[]" from becoming an empty address; it is passed on as it stands.
  const bool bracketed = value.size() > 2 && value.front() == '[' && value.back() == ']';
  const std::string address = bracketed ? value.substr(1, value.size() - 2) : value;
  SocketAddress parsed;
  socklen_t length = 0;
  // Port 0 and the parsed address serve only to check the text. The stored listen address is the
  // unbracketed string, so "[::1]" is kept as ::1.
  if (!parseAddress(address, 0, &parsed, &length)) return g.bad("an IPv4 or IPv6 address");
  g.options.listenAddress = address;
  return true;
}

bool setRecvSize(const Given& g) {
  return setNumber(g, Vxi11Options::kMinRecvSize, Vxi11Options::kMaxRecvSize,
                   "a byte count from 1024 to 67108864", g.options.vxi11.maxRecvSize);
}

bool setHislipMessage(const Given& g) {
  return setNumber(g, HislipOptions::kMinMessage, HislipOptions::kMaxMessage,
                   "a byte count from 256 to 67108864", g.options.hislip.maxMessage);
}

bool setBaud(const Given& g) {
  return setNumber(g, 0, 4000000, "a line speed from 0 (unpaced) to 4000000", g.options.baud);
}

bool setGpibAddress(const Given& g) {
  return setNumber(g, 0, 30, "a primary address 0-30", g.options.instrument.gpibAddress);
}

// One host label (letters, digits, inner hyphens), so that the instance
// name and the host name NAME.local are the same text.
bool setMdnsName(const Given& g) {
  const std::string& name = g.value;
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  };
  // Example: "bench-1" passes, while "-bench", "bench_1" and any 64-character name fail.
  if (name.empty() || name.size() > kMaxHostLabel || name.front() == '-' || name.back() == '-' ||
      !std::all_of(name.begin(), name.end(), allowed))
    return g.bad("a host name label: 1 to 63 letters, digits and inner hyphens");
  g.options.mdnsName = name;
  return true;
}

bool setApp(const Given& g) {
  // parseApp writes only on a match, so a refused value leaves startApp untouched.
  return parseApp(g.value, g.options.instrument.startApp) || g.bad("main or sub");
}

bool setSaveImages(const Given& g) {
  if (!isWritableDirectory(g.value)) return g.bad("a writable directory");
  g.options.instrument.saveImagesDir = g.value;
  return true;
}

bool setMaxClients(const Given& g) {
  return setNumber(g, 1, kMaxClientsLimit, "a count from 1 to 1024",
                   g.options.instrument.maxClients);
}

bool setInputBuffer(const Given& g) {
  return setNumber(g, kInputBufferLeast, kInputBufferLimit, "a byte count from 256 to 67108864",
                   g.options.instrument.input.messageBytes);
}

bool setMaxBlock(const Given& g) {
  return setNumber(g, 0, wire::block::kLargestCount, "a byte count from 0 to 999999999",
                   g.options.instrument.input.blockBytes);
}

bool setIgnoreRestart(const Given& g) {
  Faults& f = faults(g);
  // Repeats accumulate: main and then sub sets both flags, the same as both. A refused value sets
  // nothing, since the first two tests match only valid words.
  if (g.value == "main" || g.value == "both") f.ignoreRestartIntoMain = true;
  if (g.value == "sub" || g.value == "both") f.ignoreRestartIntoSub = true;
  if (g.value != "main" && g.value != "sub" && g.value != "both") return g.bad("main, sub or both");
  return true;
}

bool setOpcDelay(const Given& g) {
  // never only sets opcNever and leaves opcDelay as it was; a number sets opcDelay and leaves
  // opcNever as it was.
  if (g.value == "never") return turnOn(faults(g).opcNever);
  return parseSeconds(g.value, faults(g).opcDelay) || g.bad("seconds from 0 to 86400, or never");
}

bool setResetAfterBytes(const Given& g) {
  // With ~0ull as the limit, any number parseUnsigned takes is accepted, up to 19 digits, except
  // 0.
  return setNumber(g, 1, ~0ull, "a byte count from 1", faults(g).resetAfterBytes);
}

bool setShortWrite(const Given& g) {
  unsigned long long bytes = 0;
  ShortWrite shortWrite;
  // Either half is set and most stays 0, or half is false and most holds the count; "--short-write
  // 0" is a valid count that takes no data. The count limit, 67108864, fits in 32 bits, so the
  // cast loses nothing.
  shortWrite.half = g.value == "half";
  if (!shortWrite.half && !parseUnsigned(g.value, Vxi11Options::kMaxRecvSize, bytes))
    return g.bad("a byte count from 0 to 67108864, or half");
  shortWrite.most = static_cast<std::uint32_t>(bytes);
  faults(g).shortWrite = shortWrite;
  return true;
}

// Where usage lists a flag: the main options first, then "Limits:", then
// "Faults:".
enum class Section { main, limits, faults };

// One flag of the command line. parseOptions() and usageText() are both
// made from the one table below, so a flag cannot be taken without being
// listed, nor listed without being taken.
struct OptionRow {
  std::string_view name;   // "--port"
  std::string_view alias;  // another spelling ("-h"), or empty
  std::string_view hint;   // the value as usage shows it ("N"); empty: the flag takes none
  Section section;
  // What usage says of the flag, its lines broken where they are to break.
  // A text that starts with a line break begins on the line after the
  // flag even where the flag leaves room for it; flags without a text are
  // listed together on one line ("--help, --version").
  std::string_view help;
  // Applies the value to the Given's options; false means refused, with the error text filled.
  bool (*apply)(const Given&);
};

// In the order usage lists them.
constexpr OptionRow kOptions[] = {
    {"--port", "", "N", Section::main, "TCP port (default 5025; 0 picks a free one)",
     [](const Given& g) { return setPort(g, g.options.port); }},
    {"--listen", "", "ADDR", Section::main,
     "address to listen on, IPv4 or IPv6 (default 127.0.0.1;\n"
     "e.g. ::1, then TCPIP0::[::1]::PORT::SOCKET)",
     [](const Given& g) { return setListen(g); }},
    {"--vxi11", "", "", Section::main,
     "also serve VXI-11 (resource TCPIP0::ADDR::inst0::INSTR):\n"
     "a portmapper and the core channel, same instrument",
     [](const Given& g) { return turnOn(g.options.vxi11.enabled); }},
    {"--portmapper-port", "", "N", Section::main, "the portmapper's TCP and UDP port (default 111)",
     [](const Given& g) { return setPort(g, g.options.vxi11.portmapperPort); }},
    {"--vxi11-port", "", "N", Section::main,
     "the VXI-11 core channel's port (default 0: a free one)",
     [](const Given& g) { return setPort(g, g.options.vxi11.corePort); }},
    {"--max-recv-size", "", "N", Section::main,
     "largest device_write the VXI-11 link takes, as\n"
     "create_link advertises it (default 1048576, min 1024)",
     [](const Given& g) { return setRecvSize(g); }},
    {"--hislip", "", "", Section::main,
     "also serve HiSLIP (resource TCPIP0::ADDR::hislip0,PORT::INSTR),\n"
     "same instrument",
     [](const Given& g) { return turnOn(g.options.hislip.enabled); }},
    {"--hislip-port", "", "N", Section::main,
     "the HiSLIP port, both channels (default 4880; 0: a free one)",
     [](const Given& g) { return setPort(g, g.options.hislip.port); }},
    {"--hislip-max-message", "", "N", Section::main,
     "largest message payload HiSLIP takes, as the instrument\n"
     "tells the client (default 1048576, min 256)",
     [](const Given& g) { return setHislipMessage(g); }},
    {"--hislip-rmt-check", "", "", Section::main,
     "count a message whose RMT-delivered bit disagrees with\n"
     "what was sent as an interrupted query (-410)",
     [](const Given& g) { return turnOn(g.options.hislip.rmtCheck); }},
    {"--hislip-interrupted", "", "", Section::main,
     "tag Data before a response's last 0xFFFFFFFF, and send\n"
     "Interrupted and AsyncInterrupted when a new message\n"
     "throws an unsent response away",
     [](const Given& g) { return turnOn(g.options.hislip.interrupted); }},
    {"--hislip-overlapped-only", "", "", Section::main, "offer and confirm only overlapped mode",
     [](const Given& g) { return turnOn(g.options.hislip.overlappedOnly); }},
    {"--serial", "", "", Section::main,
     "also serve a serial line: a pseudo-terminal whose\n"
     "path is printed (resource ASRL/dev/pts/N::INSTR)",
     [](const Given& g) { return turnOn(g.options.serial); }},
    {"--baud", "", "N", Section::main,
     "the serial line's simulated speed, N/10 bytes per\n"
     "second each way (default 115200; 0: unpaced)",
     [](const Given& g) { return setBaud(g); }},
    {"--gpib", "", "PATH", Section::main,
     "also put the instrument on a simulated GPIB bus served\n"
     "on the Unix socket PATH (for the tests' stand-in of\n"
     "the GPIB driver's library, libgpib.so.0)",
     [](const Given& g) { return setPath(g, "a socket path", g.options.gpibPath); }},
    {"--gpib-address", "", "N", Section::main,
     "its primary address there, and the N of the VXI-11\n"
     "gateway device name gpib0,N (default 17)",
     [](const Given& g) { return setGpibAddress(g); }},
    {"--mdns", "", "NAME", Section::main,
     "answer multicast DNS (UDP 5353) as host NAME.local,\n"
     "announcing instance NAME of each service served:\n"
     "_scpi-raw._tcp, _vxi-11._tcp and _lxi._tcp, _hislip._tcp",
     [](const Given& g) { return setMdnsName(g); }},
    {"--app", "", "main|sub", Section::main, "application running at start (default main)",
     [](const Given& g) { return setApp(g); }},
    {"--restart-time", "", "S", Section::main,
     "seconds a restart takes, fractions allowed (default 3)",
     [](const Given& g) { return setSeconds(g, g.options.instrument.restartTime); }},
    {"--accept-any-image", "", "", Section::main,
     "store any bytes as an image (default: check the\n"
     "placeholder image header, length and CRC-32)",
     [](const Given& g) { return turnOn(g.options.instrument.acceptAnyImage); }},
    {"--save-images", "", "DIR", Section::main,
     "write each stored image to DIR/main.bin or DIR/sub.bin",
     [](const Given& g) { return setSaveImages(g); }},
    {"--log", "", "FILE", Section::main, "write the dialogue, one readable line per event",
     [](const Given& g) { return setPath(g, "a file name", g.options.logPath); }},
    {"--help", "-h", "", Section::main, "", [](const Given& g) { return turnOn(g.options.help); }},
    {"--version", "", "", Section::main, "",
     [](const Given& g) { return turnOn(g.options.version); }},
    {"--max-clients", "", "N", Section::limits,
     "clients served at once over every port (default 64);\n"
     "one more is closed at once and logged",
     [](const Given& g) { return setMaxClients(g); }},
    {"--idle-timeout", "", "S", Section::limits,
     "close a connection quiet for S seconds: nothing\n"
     "arrived and no response being worked on (default\n"
     "300; 0: never)",
     [](const Given& g) { return setSeconds(g, g.options.instrument.idleTimeout); }},
    {"--input-buffer", "", "N", Section::limits,
     "bytes of one program message outside its blocks\n"
     "(default 65536); a message also holds at most 1024\n"
     "units. Beyond either: -223 \"Too much data\", and the\n"
     "rest of the message is discarded",
     [](const Given& g) { return setInputBuffer(g); }},
    {"--max-block", "", "N", Section::limits,
     "block bytes one message may bring, an image whole\n"
     "(default 268435456); a bigger block is counted by its\n"
     "header, not kept, and refused with -223",
     [](const Given& g) { return setMaxBlock(g); }},
    {"--error-at", "", "N[:CODE,TEXT]", Section::faults,
     "the N-th :SYST:ERR? (counted from 1 over the whole\n"
     "run) answers CODE,\"TEXT\" (default -300,\"Device-specific\n"
     "error\"); TEXT may be quoted and takes the escapes\n"
     "below; repeatable",
     [](const Given& g) { return parseErrorAt(g.value, faults(g), g.error); }},
    {"--reply", "", "QUERY=TEXT", Section::faults,
     "answer QUERY (e.g. *IDN?) with TEXT, always; the line\n"
     "feed is added; repeatable. TEXT takes C escapes\n"
     "\\n \\r \\t \\0 \\\\ \\\" \\xHH, and X\\{N} for N times X",
     [](const Given& g) { return parseReply(g.value, faults(g), g.error); }},
    {"--ignore-restart", "", "main|sub|both", Section::faults,
     "a restart into that application comes back in the\n"
     "application that ran before",
     [](const Given& g) { return setIgnoreRestart(g); }},
    {"--drop-download", "", "[main:|sub:]BYTES", Section::faults,
     "drop the connection after BYTES bytes of the first\n"
     "download (of that application's image)",
     [](const Given& g) { return parseDrop(g.value, faults(g), g.error); }},
    {"--opc-delay", "", "S|never", Section::faults, "answer *OPC? after S seconds, or never",
     [](const Given& g) { return setOpcDelay(g); }},
    {"--delay-reply", "", "QUERY=S|never[@N]", Section::faults,
     "the reply to the N-th (default first) QUERY after\n"
     "each start and each restart comes S seconds late,\n"
     "or never; *STB? also means a VXI-11 serial poll\n"
     "(device_readstb) and a HiSLIP AsyncStatusQuery;\n"
     "repeatable for different queries",
     [](const Given& g) { return parseDelayReply(g.value, faults(g), g.error); }},
    {"--reset-after", "", "HEADER[@N]", Section::faults,
     "\n"
     "reset the connection (TCP RST) right after the N-th\n"
     "(default first) command or query with HEADER, counted\n"
     "over the whole run, has run; its answer is never\n"
     "sent, a restart still happens; repeatable",
     [](const Given& g) { return parseResetAfter(g.value, faults(g), g.error); }},
    {"--reset-after-bytes", "", "N", Section::faults,
     "reset the first connection that has received N bytes",
     [](const Given& g) { return setResetAfterBytes(g); }},
    {"--no-terminator", "", "QUERY", Section::faults,
     "answer QUERY without the line feed; repeatable",
     [](const Given& g) { return parseUnterminated(g.value, faults(g), g.error); }},
    {"--short-write", "", "N|half", Section::faults,
     "each VXI-11 device_write takes at most N bytes of its\n"
     "data (0: none), or the first half of it (rounded up),\n"
     "and says so; the client sends the rest again, and END\n"
     "counts only with the data's last byte",
     [](const Given& g) { return setShortWrite(g); }},
    {"--listen-delay", "", "S", Section::faults, "refuse connections for the first S seconds",
     [](const Given& g) { return setSeconds(g, faults(g).deafAtStart); }},
};

// Usage's columns: a flag starts at kFlagIndent and its text at
// kHelpColumn, where the lines after the text's first start too. A flag
// that reaches the column is followed by kHelpGap spaces, and one longer
// than kWidestBeside has its text on the lines below it.
constexpr std::size_t kFlagIndent = 2;
// Example: "--port N" is 8 characters, so 15 spaces bring its text to column 25.
// "--hislip-max-message N" (22 characters) gets 1 space. A label of 23 or 24 characters gets
// kHelpGap and starts its text past the column. "--drop-download [main:|sub:]BYTES" (33
// characters) has its text on the next line.
constexpr std::size_t kHelpColumn = 25;
constexpr std::size_t kHelpGap = 2;
constexpr std::size_t kWidestBeside = 24;

// The flag as usage shows it, as in "--port N"; the alias is never shown.
std::string label(const OptionRow& row) {
  std::string text(row.name);
  if (!row.hint.empty()) text.append(" ").append(row.hint);
  return text;
}

// A row matches by name or alias, and only if whether it takes a value agrees with takesValue. So
// "--vxi11" is found only as a bare flag and "--port" only as one taking a value. The first
// matching row in table order wins.
const OptionRow* findOption(std::string_view name, bool takesValue) {
  for (const OptionRow& row : kOptions)
    if ((row.name == name || (!row.alias.empty() && row.alias == name)) &&
        row.hint.empty() != takesValue)
      return &row;
  return nullptr;
}

}  // namespace

// argv holds the arguments without the program name. Each argument is first tried whole as a
// valueless flag; otherwise it must start with "--", and its value comes after '=' or from the
// next argument. Example: "--port=0" and "--port 0" both set port 0; "--vxi11=1" is an unknown
// option because --vxi11 takes no value; "-x" is an unexpected argument. The first refusal stops
// parsing and leaves out partly filled; a repeated flag overwrites or adds, as its apply function
// does.
bool parseOptions(int argc, const char* const* argv, SimOptions& out, std::string& error) {
  // A named empty string, because Given holds its value by reference.
  const std::string none;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (const OptionRow* row = findOption(arg, false)) {
      if (!row->apply({arg, none, out, error})) return false;
      continue;
    }
    if (arg.rfind("--", 0) != 0) {
      error = "unexpected argument '" + arg + "'";
      return false;
    }
    std::string value;
    const auto equals = arg.find('=');
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
      // arg is cut to the flag name, so the lookup and the error texts see only the flag.
      arg.resize(equals);
    }
    const OptionRow* row = findOption(arg, true);
    if (!row) {
      error = "unknown option " + arg;
      return false;
    }
    if (equals == std::string::npos) {
      if (i + 1 == argc) {
        error = arg + " needs a value";
        return false;
      }
      // The next argument is taken as the value whatever it looks like, even if it starts with
      // "--".
      value = argv[++i];
    }
    if (!row->apply({arg, value, out, error})) return false;
  }
  return true;
}

// out is cleared first and filled as the text is read; on failure it holds what was decoded up to
// the error. \{N} repeats the byte just produced, plain or escaped, by appending N-1 more copies:
// "A\{3}B" gives AAAB, and \{N} at the start is refused.
bool decodeEscapes(std::string_view text, std::string& out, std::string& error) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) {
      error = "a backslash ends the text";
      return false;
    }
    switch (text[i]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '0': out += '\0'; break;
      case '\\':
      case '"':
      case '\'': out += text[i]; break;
      case 'x': {
        const std::string_view hex = text.substr(i + 1, 2);
        char* end = nullptr;
        const std::string digits(hex);
        const long value = std::strtol(digits.c_str(), &end, 16);
        // The first-digit test refuses a sign or space that strtol would skip or accept, such as
        // \x+1; *end catches a second character that is not hex; and a size under 2 means the text
        // ended.
        if (hex.size() != 2 || *end != '\0' || !std::isxdigit(static_cast<unsigned char>(hex[0]))) {
          error = "\\x needs two hex digits";
          return false;
        }
        out += static_cast<char>(value);
        i += 2;
        break;
      }
      case '{': {
        // The search for '}' starts at the '{', so N is everything between them; a missing '}' or
        // an N outside 1 to 10000000 is refused.
        const auto close = text.find('}', i);
        unsigned long long n = 0;
        if (close == std::string_view::npos || out.empty() ||
            !parseUnsigned(text.substr(i + 1, close - i - 1), kMaxRepeat, n) || n == 0) {
          error = "\\{N} needs a character before it and N from 1 to 10000000";
          return false;
        }
        // One copy is already in out, hence n - 1; i jumps to the '}', and the loop's increment
        // moves past it.
        out.append(n - 1, out.back());
        i = close;
        break;
      }
      default: error = std::string("unknown escape \\") + text[i]; return false;
    }
  }
  return true;
}

// A heading is added whenever a row's section differs from the previous row's, so the table must
// keep each section's rows together or a heading would repeat. Rows without help are gathered onto
// one line, as "--help, --version". Every help line after the first is indented to kHelpColumn.
std::string usageText() {
  std::string text =
      "usage: benchfw-sim [options]\n"
      "A simulated bench instrument serving raw SCPI over TCP, for rehearsing and\n"
      "testing firmware updates with benchfw (resource TCPIP0::ADDR::PORT::SOCKET).\n"
      "\n";
  Section section = Section::main;
  for (auto row = std::begin(kOptions); row != std::end(kOptions); ++row) {
    if (row->section != section) {
      section = row->section;
      text += section == Section::limits ? "\nLimits:\n" : "\nFaults:\n";
    }
    std::string shown = label(*row);
    if (row->help.empty()) {
      // Only neighbouring rows of the same section are joined, and row is advanced past each one
      // so it is not listed again.
      while (row + 1 != std::end(kOptions) && row[1].help.empty() && row[1].section == section)
        shown += ", " + label(*++row);
      text += std::string(kFlagIndent, ' ') + shown + "\n";
      continue;
    }
    std::string_view help = row->help;
    const std::size_t room = kHelpColumn - kFlagIndent;
    text += std::string(kFlagIndent, ' ') + shown;
    if (help.front() == '\n' || shown.size() > kWidestBeside) {
      // Only a leading line break is dropped; a flag too wide for the column keeps its whole text
      // for the next line.
      help.remove_prefix(help.front() == '\n' ? 1 : 0);
      text += "\n" + std::string(kHelpColumn, ' ');
    } else {
      text += std::string(shown.size() < room ? room - shown.size() : kHelpGap, ' ');
    }
    // With no further break, end is npos and substr takes the rest; each piece gets its own
    // newline.
    for (std::size_t start = 0;;) {
      const std::size_t end = help.find('\n', start);
      text += help.substr(start, end - start);
      text += '\n';
      if (end == std::string_view::npos) break;
      text += std::string(kHelpColumn, ' ');
      start = end + 1;
    }
  }
  return text;
}

}  // namespace benchfw::sim
