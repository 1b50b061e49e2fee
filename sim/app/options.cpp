#include "sim/app/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/core/commands.h"
#include "sim/fronts/socket_address.h"
#include "wire/block_header.h"

namespace benchfw::sim {
namespace {

// Longest repetition "\{N}" accepted: a reply is held in memory whole.
constexpr unsigned long maxRepeat = 10'000'000;
// Bounds of the limits a user may set: each client is a thread, and the
// smallest input buffer still takes every message the updater sends.
constexpr unsigned long long kMaxClientsLimit = 1024;
constexpr unsigned long long kInputBufferLeast = 256;
constexpr unsigned long long kInputBufferLimit = 64u << 20;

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
  if (text == "main") out = App::main;
  else if (text == "sub") out = App::sub;
  else return false;
  return true;
}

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
  faults.errorAt[n] = entry;
  return true;
}

bool parseReply(const std::string& value, Faults& faults, std::string& error) {
  const auto equals = value.find('=');
  const auto id = resolveHeader(std::string_view(value).substr(0, equals));
  if (equals == std::string::npos || !id || !isQuery(*id)) {
    error = "--reply needs QUERY=TEXT with a query this instrument knows: " + value;
    return false;
  }
  return decodeEscapes(value.substr(equals + 1), faults.replies[*id], error);
}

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
  if (!parseUnsigned(count, block::kLargestCount, bytes)) {
    error = "--drop-download needs [main:|sub:]BYTES: " + value;
    return false;
  }
  faults.dropDownloadAfter = bytes;
  return true;
}

bool parseResetAfter(const std::string& value, Faults& faults, std::string& error) {
  const auto at = value.find('@');
  const auto id = resolveHeader(std::string_view(value).substr(0, at));
  unsigned long long n = 1;
  if (!id || (at != std::string::npos &&
              (!parseUnsigned(std::string_view(value).substr(at + 1), ~0ull, n) || n == 0))) {
    error = "--reset-after needs HEADER[@N] with a header this instrument knows, N from 1: " + value;
    return false;
  }
  faults.resetAfter[*id] = n;
  return true;
}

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
  reply.nth = nth;
  if (!ok) {
    error = "--delay-reply needs QUERY=SECONDS|never[@N] with a query this instrument knows, "
            "seconds from 0 to 86400, N from 1: " + value;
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
  faults.unterminated.insert(*id);
  return true;
}

bool isWritableDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(path.c_str(), W_OK) == 0;
}

// Applies one flag that takes a value.
bool applyValue(const std::string& flag, const std::string& value, SimOptions& o,
                std::string& error) {
  InstrumentConfig& c = o.instrument;
  Faults& f = c.faults;
  const auto bad = [&](const char* what) {
    error = flag + " needs " + what + ", not '" + value + "'";
    return false;
  };
  if (flag == "--port") {
    unsigned long long port = 0;
    if (!parseUnsigned(value, 65535, port)) return bad("a port number 0-65535");
    o.port = static_cast<std::uint16_t>(port);
  } else if (flag == "--portmapper-port" || flag == "--vxi11-port") {
    unsigned long long port = 0;
    if (!parseUnsigned(value, 65535, port)) return bad("a port number 0-65535");
    (flag == "--vxi11-port" ? o.vxi11.corePort : o.vxi11.portmapperPort) =
        static_cast<std::uint16_t>(port);
  } else if (flag == "--hislip-port") {
    unsigned long long port = 0;
    if (!parseUnsigned(value, 65535, port)) return bad("a port number 0-65535");
    o.hislip.port = static_cast<std::uint16_t>(port);
  } else if (flag == "--hislip-max-message") {
    unsigned long long size = 0;
    if (!parseUnsigned(value, HislipOptions::kMaxMessage, size) || size < HislipOptions::kMinMessage)
      return bad("a byte count from 256 to 67108864");
    o.hislip.maxMessage = size;
  } else if (flag == "--max-recv-size") {
    unsigned long long size = 0;
    if (!parseUnsigned(value, Vxi11Options::kMaxRecvSize, size) ||
        size < Vxi11Options::kMinRecvSize)
      return bad("a byte count from 1024 to 67108864");
    o.vxi11.maxRecvSize = static_cast<std::uint32_t>(size);
  } else if (flag == "--gpib") {
    if (value.empty()) return bad("a socket path");
    o.gpibPath = value;
  } else if (flag == "--gpib-address") {
    unsigned long long address = 0;
    if (!parseUnsigned(value, 30, address)) return bad("a primary address 0-30");
    c.gpibAddress = static_cast<unsigned>(address);
  } else if (flag == "--max-clients") {
    unsigned long long n = 0;
    if (!parseUnsigned(value, kMaxClientsLimit, n) || n == 0) return bad("a count from 1 to 1024");
    c.maxClients = static_cast<std::size_t>(n);
  } else if (flag == "--idle-timeout") {
    if (!parseSeconds(value, c.idleTimeout)) return bad("seconds from 0 to 86400");
  } else if (flag == "--input-buffer") {
    unsigned long long size = 0;
    if (!parseUnsigned(value, kInputBufferLimit, size) || size < kInputBufferLeast)
      return bad("a byte count from 256 to 67108864");
    c.input.messageBytes = static_cast<std::size_t>(size);
  } else if (flag == "--max-block") {
    unsigned long long size = 0;
    if (!parseUnsigned(value, block::kLargestCount, size))
      return bad("a byte count from 0 to 999999999");
    c.input.blockBytes = size;
  } else if (flag == "--baud") {
    unsigned long long baud = 0;
    if (!parseUnsigned(value, 4000000, baud)) return bad("a line speed from 0 (unpaced) to 4000000");
    o.baud = static_cast<std::uint32_t>(baud);
  } else if (flag == "--listen") {
    // An IPv6 literal may come bracketed, as in a resource string.
    const bool bracketed = value.size() > 2 && value.front() == '[' && value.back() == ']';
    const std::string address = bracketed ? value.substr(1, value.size() - 2) : value;
    SocketAddress parsed;
    socklen_t length = 0;
    if (!parseAddress(address, 0, &parsed, &length)) return bad("an IPv4 or IPv6 address");
    o.listenAddress = address;
  } else if (flag == "--app") {
    if (!parseApp(value, c.startApp)) return bad("main or sub");
  } else if (flag == "--restart-time") {
    if (!parseSeconds(value, c.restartTime)) return bad("seconds from 0 to 86400");
  } else if (flag == "--listen-delay") {
    if (!parseSeconds(value, f.deafAtStart)) return bad("seconds from 0 to 86400");
  } else if (flag == "--opc-delay") {
    if (value == "never") f.opcNever = true;
    else if (!parseSeconds(value, f.opcDelay)) return bad("seconds from 0 to 86400, or never");
  } else if (flag == "--save-images") {
    if (!isWritableDirectory(value)) return bad("a writable directory");
    c.saveImagesDir = value;
  } else if (flag == "--log") {
    if (value.empty()) return bad("a file name");
    o.logPath = value;
  } else if (flag == "--ignore-restart") {
    if (value == "main" || value == "both") f.ignoreRestartIntoMain = true;
    if (value == "sub" || value == "both") f.ignoreRestartIntoSub = true;
    if (value != "main" && value != "sub" && value != "both") return bad("main, sub or both");
  } else if (flag == "--error-at") {
    return parseErrorAt(value, f, error);
  } else if (flag == "--reply") {
    return parseReply(value, f, error);
  } else if (flag == "--drop-download") {
    return parseDrop(value, f, error);
  } else if (flag == "--reset-after") {
    return parseResetAfter(value, f, error);
  } else if (flag == "--reset-after-bytes") {
    unsigned long long bytes = 0;
    if (!parseUnsigned(value, ~0ull, bytes) || bytes == 0) return bad("a byte count from 1");
    f.resetAfterBytes = bytes;
  } else if (flag == "--short-write") {
    unsigned long long bytes = 0;
    ShortWrite shortWrite;
    shortWrite.half = value == "half";
    if (!shortWrite.half && !parseUnsigned(value, Vxi11Options::kMaxRecvSize, bytes))
      return bad("a byte count from 0 to 67108864, or half");
    shortWrite.most = static_cast<std::uint32_t>(bytes);
    f.shortWrite = shortWrite;
  } else if (flag == "--delay-reply") {
    return parseDelayReply(value, f, error);
  } else if (flag == "--no-terminator") {
    return parseUnterminated(value, f, error);
  } else {
    error = "unknown option " + flag;
    return false;
  }
  return true;
}

}  // namespace

bool parseOptions(int argc, const char* const* argv, SimOptions& out, std::string& error) {
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      out.help = true;
      continue;
    }
    if (arg == "--version") {
      out.version = true;
      continue;
    }
    if (arg == "--vxi11") {
      out.vxi11.enabled = true;
      continue;
    }
    if (arg == "--hislip") {
      out.hislip.enabled = true;
      continue;
    }
    if (arg == "--hislip-rmt-check") {
      out.hislip.rmtCheck = true;
      continue;
    }
    if (arg == "--hislip-interrupted") {
      out.hislip.interrupted = true;
      continue;
    }
    if (arg == "--hislip-overlapped-only") {
      out.hislip.overlappedOnly = true;
      continue;
    }
    if (arg == "--serial") {
      out.serial = true;
      continue;
    }
    if (arg == "--accept-any-image") {
      out.instrument.acceptAnyImage = true;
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
      arg.resize(equals);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      // Last on the line: an option this simulator does not have is
      // unknown, not one whose value is missing. Tried on a scratch copy,
      // so that the one list of options stays applyValue's.
      SimOptions scratch;
      std::string unknown;
      const bool known = applyValue(arg, "", scratch, unknown) || unknown.rfind("unknown option", 0) != 0;
      error = known ? arg + " needs a value" : unknown;
      return false;
    }
    if (!applyValue(arg, value, out, error)) return false;
  }
  return true;
}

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
      case '\\': case '"': case '\'': out += text[i]; break;
      case 'x': {
        const std::string_view hex = text.substr(i + 1, 2);
        char* end = nullptr;
        const std::string digits(hex);
        const long value = std::strtol(digits.c_str(), &end, 16);
        if (hex.size() != 2 || *end != '\0' || !std::isxdigit(static_cast<unsigned char>(hex[0]))) {
          error = "\\x needs two hex digits";
          return false;
        }
        out += static_cast<char>(value);
        i += 2;
        break;
      }
      case '{': {
        const auto close = text.find('}', i);
        unsigned long long n = 0;
        if (close == std::string_view::npos || out.empty() ||
            !parseUnsigned(text.substr(i + 1, close - i - 1), maxRepeat, n) || n == 0) {
          error = "\\{N} needs a character before it and N from 1 to 10000000";
          return false;
        }
        out.append(n - 1, out.back());
        i = close;
        break;
      }
      default:
        error = std::string("unknown escape \\") + text[i];
        return false;
    }
  }
  return true;
}

std::string usageText() {
  return R"(usage: benchfw-sim [options]
A simulated bench instrument serving raw SCPI over TCP, for rehearsing and
testing firmware updates with benchfw (resource TCPIP0::ADDR::PORT::SOCKET).

  --port N               TCP port (default 5025; 0 picks a free one)
  --listen ADDR          address to listen on, IPv4 or IPv6 (default 127.0.0.1;
                         e.g. ::1, then TCPIP0::[::1]::PORT::SOCKET)
  --vxi11                also serve VXI-11 (resource TCPIP0::ADDR::inst0::INSTR):
                         a portmapper and the core channel, same instrument
  --portmapper-port N    the portmapper's TCP and UDP port (default 111)
  --vxi11-port N         the VXI-11 core channel's port (default 0: a free one)
  --max-recv-size N      largest device_write the VXI-11 link takes, as
                         create_link advertises it (default 1048576, min 1024)
  --hislip               also serve HiSLIP (resource TCPIP0::ADDR::hislip0,PORT::INSTR),
                         same instrument
  --hislip-port N        the HiSLIP port, both channels (default 4880; 0: a free one)
  --hislip-max-message N largest message payload HiSLIP takes, as the instrument
                         tells the client (default 1048576, min 256)
  --hislip-rmt-check     count a message whose RMT-delivered bit disagrees with
                         what was sent as an interrupted query (-410)
  --hislip-interrupted   tag Data before a response's last 0xFFFFFFFF, and send
                         Interrupted and AsyncInterrupted when a new message
                         throws an unsent response away
  --hislip-overlapped-only  offer and confirm only overlapped mode
  --serial               also serve a serial line: a pseudo-terminal whose
                         path is printed (resource ASRL/dev/pts/N::INSTR)
  --baud N               the serial line's simulated speed, N/10 bytes per
                         second each way (default 115200; 0: unpaced)
  --gpib PATH            also put the instrument on a simulated GPIB bus served
                         on the Unix socket PATH (for the tests' stand-in of
                         the GPIB driver's library, libgpib.so.0)
  --gpib-address N       its primary address there, and the N of the VXI-11
                         gateway device name gpib0,N (default 17)
  --app main|sub         application running at start (default main)
  --restart-time S       seconds a restart takes, fractions allowed (default 3)
  --accept-any-image     store any bytes as an image (default: check the
                         placeholder image header, length and CRC-32)
  --save-images DIR      write each stored image to DIR/main.bin or DIR/sub.bin
  --log FILE             write the dialogue, one readable line per event
  --help, --version

Limits:
  --max-clients N        clients served at once over every port (default 64);
                         one more is closed at once and logged
  --idle-timeout S       close a connection quiet for S seconds: nothing
                         arrived and no response being worked on (default
                         300; 0: never)
  --input-buffer N       bytes of one program message outside its blocks
                         (default 65536); a message also holds at most 1024
                         units. Beyond either: -223 "Too much data", and the
                         rest of the message is discarded
  --max-block N          block bytes one message may bring, an image whole
                         (default 268435456); a bigger block is counted by its
                         header, not kept, and refused with -223

Faults:
  --error-at N[:CODE,TEXT]  the N-th :SYST:ERR? (counted from 1 over the whole
                         run) answers CODE,"TEXT" (default -300,"Device-specific
                         error"); TEXT may be quoted and takes the escapes
                         below; repeatable
  --reply QUERY=TEXT     answer QUERY (e.g. *IDN?) with TEXT, always; the line
                         feed is added; repeatable. TEXT takes C escapes
                         \n \r \t \0 \\ \" \xHH, and X\{N} for N times X
  --ignore-restart main|sub|both
                         a restart into that application comes back in the
                         application that ran before
  --drop-download [main:|sub:]BYTES
                         drop the connection after BYTES bytes of the first
                         download (of that application's image)
  --opc-delay S|never    answer *OPC? after S seconds, or never
  --delay-reply QUERY=S|never[@N]
                         the reply to the N-th (default first) QUERY after
                         each start and each restart comes S seconds late,
                         or never; *STB? also means a VXI-11 serial poll
                         (device_readstb) and a HiSLIP AsyncStatusQuery;
                         repeatable for different queries
  --reset-after HEADER[@N]
                         reset the connection (TCP RST) right after the N-th
                         (default first) command or query with HEADER, counted
                         over the whole run, has run; its answer is never
                         sent, a restart still happens; repeatable
  --reset-after-bytes N  reset the first connection that has received N bytes
  --no-terminator QUERY  answer QUERY without the line feed; repeatable
  --short-write N|half   each VXI-11 device_write takes at most N bytes of its
                         data (0: none), or the first half of it (rounded up),
                         and says so; the client sends the rest again, and END
                         counts only with the data's last byte
  --listen-delay S       refuse connections for the first S seconds
)";
}

}  // namespace benchfw::sim
