// Bytes that came from an instrument, made safe to show: whatever an
// instrument answers, the report, the trace and the JSON document stay one
// readable line per item and cannot be cut, reordered or taken over by
// control characters.
#ifndef BENCHFW_PROBE_ESCAPE_H
#define BENCHFW_PROBE_ESCAPE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace benchfw::probe {

// Printable ASCII as it is; backslash and double quote behind a backslash;
// \n, \r and \t by name; every other byte (controls, NUL, DEL, anything
// beyond ASCII) as \xHH.
std::string escapeBytes(std::string_view bytes);

// escapeBytes of the first `shown` bytes, followed by "..." when there were
// more (the caller gives the whole count beside it).
std::string escapeBytesElided(std::string_view bytes, std::size_t shown);

// A JSON string literal, quotes included. A JSON document must be UTF-8,
// and an instrument's reply need not be: every byte outside printable
// ASCII is written as \u00HH, the code point of the same value, so that
// any reply gives valid JSON and each byte can be read back.
std::string jsonString(std::string_view bytes);

}  // namespace benchfw::probe

#endif
