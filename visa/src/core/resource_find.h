// viFindRsrc's two halves: the pattern language of resource expressions,
// and the resources this library can name on this machine.
#ifndef BENCHFW_VISA_RESOURCE_FIND_H
#define BENCHFW_VISA_RESOURCE_FIND_H

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "visa.h"

namespace benchfw::visa {

// A resource expression compiled: `?` any one character, `*` and `+` zero
// or more and one or more of what precedes them, `[list]` and `[^list]`
// (with ranges), `\` making the next character plain, `|` between whole
// alternatives, `(...)` grouping. It matches a whole name, ignoring case.
// An attribute expression in braces after the pattern is not supported.
//
// The expression becomes a small automaton (one state per character, about)
// that is run over the name with every state it could be in at once, so a
// match costs at most the name's length times the expression's, whatever
// the expression: no backtracking, and nothing recursive.
class ResourcePattern {
 public:
  // Four times the longest resource name; a longer expression is refused.
  static constexpr std::size_t kMaxLength = 1024;

  // Empty when `expr` is not a valid expression (VI_ERROR_INV_EXPR).
  static std::optional<ResourcePattern> compile(std::string_view expr);
  bool matches(std::string_view name) const;
  // Whether some name beginning with `prefix` matches: the automaton is
  // still running once it has read the prefix.
  bool mayMatchPrefix(std::string_view prefix) const;

 private:
  struct State {
    enum class Kind : std::uint8_t { consume, split, jump, accept };
    Kind kind = Kind::jump;
    int next = -1;          // consume, jump: the successor; split: the first one
    int alt = -1;           // split: the second successor
    std::uint32_t set = 0;  // consume: which of sets_ it takes
  };
  class Builder;

  ResourcePattern() = default;
  // The states the automaton is in once it has read `text`; empty when no
  // continuation can match.
  std::vector<int> statesAfter(std::string_view text) const;
  void addWithSuccessors(int state, std::vector<int>* list, std::vector<std::uint32_t>* mark,
                         std::uint32_t generation, std::vector<int>* stack) const;

  std::vector<State> states_;
  std::vector<std::bitset<256>> sets_;  // the bytes each consuming state takes
  int start_ = 0;
  int accept_ = 0;
};

// What the library can name, expanded and without repeats, in the order of
// the transports' rows (each row's enumerate says what it finds), then
// every resource this process has a session open to (a pseudo-terminal,
// say). `pattern` (null: everything) only spares the rows whose looking
// costs time when none of their names could match; the caller still
// matches each name. Returns within about kFindBoundMs.
inline constexpr ViUInt32 kFindBoundMs = 1000;
std::vector<std::string> resourcesToFind(const ResourcePattern* pattern);

}  // namespace benchfw::visa

#endif
