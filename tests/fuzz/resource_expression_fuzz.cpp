// viFindRsrc's resource expressions, compiled and matched against a name:
// whatever the expression, compiling and matching end soon (libFuzzer's
// -timeout is the bound) and never crash, however deep the groups or long
// the repeats.
//
// Input: the expression, a NUL byte, then the name (the expression alone
// when there is no NUL, matched against an empty name).
//
// Beyond what the sanitizers see, the harness checks what viFindRsrc's
// callers rely on: an expression over the length bound is refused; case
// never matters; a group around a valid expression, or the expression
// twice as alternatives, matches exactly what the expression does, and a
// repeated group at least that; and every name, each character escaped,
// is an expression that matches the name itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/resource_find.h"

namespace {

using benchfw::visa::ResourcePattern;

void check(bool condition) {
  if (!condition) std::abort();
}

std::string withCase(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The same answer as `expected`, when `expr` fits the bound.
void expectSame(const std::string& expr, std::string_view name, bool expected) {
  if (expr.size() > ResourcePattern::kMaxLength) return;
  auto pattern = ResourcePattern::compile(expr);
  check(pattern.has_value());
  check(pattern->matches(name) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string expr(input.substr(0, nul));
  const std::string_view name =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  const auto pattern = ResourcePattern::compile(expr);
  if (expr.size() > ResourcePattern::kMaxLength) check(!pattern);
  if (pattern) {
    const bool matched = pattern->matches(name);
    check(pattern->matches(withCase(name, true)) == matched);
    check(pattern->matches(withCase(name, false)) == matched);
    expectSame("(" + expr + ")", name, matched);
    expectSame(expr + "|" + expr, name, matched);
    if (matched) expectSame("(" + expr + ")*", name, true);
  }

  std::string literal;
  for (char c : name) literal += std::string("\\") + c;
  if (!literal.empty()) expectSame(literal, name, true);
  return 0;
}
