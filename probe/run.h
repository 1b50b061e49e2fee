// benchfw-probe's command line and the one place where its outcomes become
// the exit status.
#ifndef BENCHFW_PROBE_RUN_H
#define BENCHFW_PROBE_RUN_H

#include <optional>
#include <string>

namespace benchfw::probe {

inline constexpr int kExitUpdatable = 0;
inline constexpr int kExitNotUpdatable = 1;
inline constexpr int kExitUsage = 2;

struct CommandLine {
  enum class Mode { examine, list, help };
  Mode mode = Mode::examine;
  std::string target;  // the resource, or list's expression
  bool json = false;
  bool trace = false;
};

// Empty, with `error` set, when the arguments are not a command.
std::optional<CommandLine> parseCommandLine(int argc, char** argv, std::string& error);

std::string usageText();

// The whole program: 0 when benchfw could update RESOURCE now (for list:
// the search ran), 1 when it could not or VISA failed, 2 for a usage error.
int runProbe(int argc, char** argv);

}  // namespace benchfw::probe

#endif
