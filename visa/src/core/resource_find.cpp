#include "core/resource_find.h"

#include <algorithm>
#include <set>
#include <thread>
#include <utility>

#include "core/handle_table.h"
#include "core/resource_name.h"
#include "transports/mdns_browse.h"
#include "transports/registry.h"

namespace benchfw::visa {

// ---- resource expressions ------------------------------------------------------

namespace {

using ByteSet = std::bitset<256>;

// Resource names are ASCII, and their case does not matter (the library's
// matching must not depend on the caller's locale either).
unsigned char otherCase(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c - 'A' + 'a');
  return c;
}

void addEitherCase(ByteSet* set, unsigned char c) {
  set->set(c);
  set->set(otherCase(c));
}

ByteSet eitherCase(char c) {
  ByteSet set;
  addEitherCase(&set, static_cast<unsigned char>(c));
  return set;
}

// One character of a list at *j, a `\` before it making it plain; false
// when the expression ends first.
bool listCharacter(std::string_view expr, std::size_t* j, unsigned char* c) {
  if (*j >= expr.size()) return false;
  if (expr[*j] == '\\' && ++*j >= expr.size()) return false;
  *c = static_cast<unsigned char>(expr[*j]);
  return true;
}

// A [list] or [^list] from its '[' at *i to its ']', where *i is left. A
// ']' first in the list is plain; a '-' between two characters makes a
// range, a '-' first or last is plain. False when the list never closes or
// a range runs backwards.
bool readList(std::string_view expr, std::size_t* i, ByteSet* out) {
  std::size_t j = *i + 1;
  const bool negated = j < expr.size() && expr[j] == '^';
  if (negated) ++j;
  const std::size_t first = j;
  ByteSet set;
  for (;; ++j) {
    if (j >= expr.size()) return false;
    if (expr[j] == ']' && j > first) break;
    unsigned char low = 0;
    if (!listCharacter(expr, &j, &low)) return false;
    unsigned char high = low;
    if (j + 2 < expr.size() && expr[j + 1] == '-' && expr[j + 2] != ']') {
      j += 2;
      if (!listCharacter(expr, &j, &high) || high < low) return false;
    }
    for (unsigned c = low; c <= high; ++c) addEitherCase(&set, static_cast<unsigned char>(c));
  }
  *i = j;
  *out = negated ? ~set : set;
  return true;
}

}  // namespace

// Builds the automaton piece by piece (Thompson's construction): each
// piece has one entry and a list of successor slots still open, which the
// next piece fills.
class ResourcePattern::Builder {
 public:
  explicit Builder(ResourcePattern* pattern) : pattern_(pattern) {}

  struct Piece {
    int start = 0;
    std::vector<int> open;  // state * 2, +1 for a split's second successor
  };
  // One group being read, the whole expression being the outermost: the
  // alternatives before its last `|`, the current alternative's pieces
  // before its last, and the last, which a repeat applies to.
  struct Group {
    std::optional<Piece> alternatives;
    std::optional<Piece> sequence;
    std::optional<Piece> last;
    bool repeatable = false;  // `last` has no repeat yet
  };

  Piece consume(const ByteSet& set) {
    pattern_->sets_.push_back(set);
    State state;
    state.kind = State::Kind::consume;
    state.set = static_cast<std::uint32_t>(pattern_->sets_.size() - 1);
    const int s = add(state);
    return {s, {s * 2}};
  }

  void append(Group* group, Piece piece) {
    if (group->last) group->sequence = then(std::move(group->sequence), std::move(*group->last));
    group->last = std::move(piece);
    group->repeatable = true;
  }

  // `*` or `+` after the group's last piece; false when there is nothing
  // to repeat (the start, `(`, `|`, another repeat).
  bool repeatLast(Group* group, bool allowNone) {
    if (!group->repeatable) return false;
    State split;
    split.kind = State::Kind::split;
    split.next = group->last->start;
    const int s = add(split);
    fill(group->last->open, s);
    group->last = Piece{allowNone ? s : group->last->start, {s * 2 + 1}};
    group->repeatable = false;
    return true;
  }

  void endAlternative(Group* group) {
    Piece alternative =
        group->last ? then(std::move(group->sequence), std::move(*group->last)) : nothing();
    if (group->alternatives) {
      State split;
      split.kind = State::Kind::split;
      split.next = group->alternatives->start;
      split.alt = alternative.start;
      Piece either{add(split), std::move(group->alternatives->open)};
      either.open.insert(either.open.end(), alternative.open.begin(), alternative.open.end());
      alternative = std::move(either);
    }
    group->alternatives = std::move(alternative);
    group->sequence.reset();
    group->last.reset();
    group->repeatable = false;
  }

  Piece close(Group* group) {
    endAlternative(group);
    return std::move(*group->alternatives);
  }

  void finish(Piece whole) {
    State accept;
    accept.kind = State::Kind::accept;
    pattern_->accept_ = add(accept);
    fill(whole.open, pattern_->accept_);
    pattern_->start_ = whole.start;
  }

 private:
  int add(const State& state) {
    pattern_->states_.push_back(state);
    return static_cast<int>(pattern_->states_.size() - 1);
  }

  void fill(const std::vector<int>& open, int target) {
    for (int slot : open) {
      State& state = pattern_->states_[static_cast<std::size_t>(slot / 2)];
      (slot % 2 ? state.alt : state.next) = target;
    }
  }

  // An empty alternative or group, "(|x)" or "()": a step that takes nothing.
  Piece nothing() {
    const int s = add(State{});
    return {s, {s * 2}};
  }

  Piece then(std::optional<Piece> first, Piece second) {
    if (!first) return second;
    fill(first->open, second.start);
    return {first->start, std::move(second.open)};
  }

  ResourcePattern* pattern_;
};

std::optional<ResourcePattern> ResourcePattern::compile(std::string_view expr) {
  if (expr.empty() || expr.size() > kMaxLength) return std::nullopt;
  ResourcePattern pattern;
  Builder builder(&pattern);
  // Open groups on a stack of their own: nesting never recurses.
  std::vector<Builder::Group> groups(1);
  for (std::size_t i = 0; i < expr.size(); ++i) {
    Builder::Group* group = &groups.back();
    switch (const char c = expr[i]) {
      case '*':
      case '+':
        if (!builder.repeatLast(group, c == '*')) return std::nullopt;
        break;
      case '|': builder.endAlternative(group); break;
      case '(': groups.emplace_back(); break;
      case ')': {
        if (groups.size() == 1) return std::nullopt;
        Builder::Piece inner = builder.close(group);
        groups.pop_back();
        builder.append(&groups.back(), std::move(inner));
        break;
      }
      case '[': {
        ByteSet set;
        if (!readList(expr, &i, &set)) return std::nullopt;
        builder.append(group, builder.consume(set));
        break;
      }
      case '\\':
        if (++i == expr.size()) return std::nullopt;
        builder.append(group, builder.consume(eitherCase(expr[i])));
        break;
      case '?': builder.append(group, builder.consume(ByteSet().set())); break;
      case '{':  // an attribute expression
        return std::nullopt;
      default: builder.append(group, builder.consume(eitherCase(c)));
    }
  }
  if (groups.size() != 1) return std::nullopt;  // a group left open
  builder.finish(builder.close(&groups.back()));
  return pattern;
}

// Adds `state` to `list` with every state reachable from it without taking
// a character (a consuming state or the accepting one ends each path).
// `mark` holds the generation that last saw each state, so each joins once.
void ResourcePattern::addWithSuccessors(int state, std::vector<int>* list,
                                        std::vector<std::uint32_t>* mark, std::uint32_t generation,
                                        std::vector<int>* stack) const {
  stack->push_back(state);
  while (!stack->empty()) {
    const int s = stack->back();
    stack->pop_back();
    auto& seen = (*mark)[static_cast<std::size_t>(s)];
    if (seen == generation) continue;
    seen = generation;
    const State& st = states_[static_cast<std::size_t>(s)];
    switch (st.kind) {
      case State::Kind::split:
        stack->push_back(st.alt);
        stack->push_back(st.next);
        break;
      case State::Kind::jump: stack->push_back(st.next); break;
      case State::Kind::consume:
      case State::Kind::accept: list->push_back(s); break;
    }
  }
}

std::vector<int> ResourcePattern::statesAfter(std::string_view text) const {
  std::vector<int> current, next, stack;
  std::vector<std::uint32_t> mark(states_.size(), 0);
  std::uint32_t generation = 1;
  addWithSuccessors(start_, &current, &mark, generation, &stack);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    next.clear();
    ++generation;
    for (const int s : current) {
      const State& st = states_[static_cast<std::size_t>(s)];
      if (st.kind == State::Kind::consume && sets_[st.set].test(byte)) {
        addWithSuccessors(st.next, &next, &mark, generation, &stack);
      }
    }
    current.swap(next);
    if (current.empty()) break;
  }
  return current;
}

bool ResourcePattern::matches(std::string_view name) const {
  const std::vector<int> states = statesAfter(name);
  return std::find(states.begin(), states.end(), accept_) != states.end();
}

bool ResourcePattern::mayMatchPrefix(std::string_view prefix) const {
  return !statesAfter(prefix).empty();
}

std::vector<std::string> resourcesToFind(const ResourcePattern* pattern) {
  FindRequest request{Deadline::after(kFindBoundMs), pattern, nullptr};
  if (request.mayMatch("TCPIP")) request.mdns = std::make_shared<MdnsBrowse>();
  // Each row looks on a thread of its own; the lists join in row order.
  std::vector<const TransportRow*> looking;
  for (const TransportRow* row : transportRows()) {
    if (!row->enumerate) continue;
    if (row->unavailable && !row->unavailable().empty()) continue;
    looking.push_back(row);
  }
  std::vector<std::vector<std::string>> perRow(looking.size());
  {
    std::vector<std::jthread> threads;
    threads.reserve(looking.size());
    for (std::size_t i = 0; i < looking.size(); ++i) {
      threads.emplace_back([&, i] {
        // Nothing may leave a thread's function (that would end the
        // program): a row that runs out of memory lists what it had.
        try {
          looking[i]->enumerate(request, &perRow[i]);
        } catch (...) {
        }
      });
    }
  }
  std::vector<std::string> names;
  for (auto& list : perRow) {
    for (std::string& name : list) names.push_back(std::move(name));
  }
  for (std::string& name : HandleTable::instance().openResources())
    names.push_back(std::move(name));
  // Without repeats (two sessions to one instrument), first place kept.
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (std::string& name : names) {
    std::string key = name;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (seen.insert(key).second) unique.push_back(std::move(name));
  }
  return unique;
}

}  // namespace benchfw::visa
