/*
 * Parses benchfw-probe's arguments, opens the VISA resource manager and runs either the
 * examination of one resource or the listing of many, writing the chosen report to standard
 * output. runProbe is the entry point: a parse error or help returns before VISA is touched.
 * Tracing starts before the first VISA call, so the manager's opening is traced too, and a
 * SessionCloser holds the manager for the rest of the run. Usage errors and VISA failures go to
 * standard error, reports to standard output.
 */
#include "probe/run.h"

#include <cstdio>
#include <string_view>

#include "link/status_check.h"
#include "probe/escape.h"
#include "probe/listing.h"
#include "probe/report.h"
#include "probe/visa_seam.h"
#include "visa.h"

namespace benchfw::probe {
namespace {

// Compared only with the first word, so "list" in any later position counts as a second resource.
constexpr std::string_view kListWord = "list";

// fwrite writes exactly size bytes, so the text needs no terminator and an embedded NUL is written
// as is.
void writeOut(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The exit status follows the verdict alone, so a report printed as JSON still yields 1 when any
// reason was found.
int examineOne(ViSession resourceManager, const CommandLine& command) {
  const Report report =
      judge(examine(resourceManager, command.target, ExamineOptions{}), kRehearsalBuild);
  writeOut(command.json ? reportJson(report) : reportText(report));
  return report.reasons.empty() ? kExitUpdatable : kExitNotUpdatable;
}

int listAll(ViSession resourceManager, const CommandLine& command) {
  // An empty target means list was given no expression, and the default expression is searched.
  const std::string expression = command.target.empty() ? kDefaultExpression : command.target;
  std::vector<std::string> names;
  try {
    names = findResources(resourceManager, expression);
  } catch (ViStatus status) {
    std::fprintf(stderr, "benchfw-probe: %s: %s\n", escapeBytes(expression).c_str(),
                 escapeBytes(describeStatus(resourceManager, status)).c_str());
    return status == VI_ERROR_INV_EXPR ? kExitUsage : kExitNotUpdatable;
  }
  // The same bound given to identifyAll is echoed into the listing as bound_ms.
  const Identities found =
      identifyAll(resourceManager, names, std::chrono::milliseconds(kAnswerBoundMs));
  const Listing listing{expression, kAnswerBoundMs, found.rows};
  writeOut(command.json ? listingJson(listing) : listingText(listing));
  // An instrument still connecting holds its thread inside the library:
  // closing the library's sessions under it is not this program's to do.
  if (!found.allReturned) endWithoutWaiting(kExitUpdatable);
  // The list exit is 0 whenever the search itself ran, whatever the instruments answered.
  return kExitUpdatable;
}

}  // namespace

// Printed to standard output for --help, and to standard error after the error line on a usage
// error.
std::string usageText() {
  return "usage: benchfw-probe [--json] [--trace] RESOURCE\n"
         "       benchfw-probe [--json] [--trace] list [EXPRESSION]\n"
         "       benchfw-probe --help\n"
         "\n"
         "Looks at an instrument before benchfw updates it, and changes nothing in it:\n"
         "it sends only *IDN? and the state query.\n"
         "\n"
         "  RESOURCE           the VISA resource string benchfw would be given: the\n"
         "                     instrument's identity and which application runs, the\n"
         "                     images this build carries, the plan `benchfw RESOURCE`\n"
         "                     would run now and about how long it would take\n"
         "  list [EXPRESSION]  the resources the VISA library finds (default\n"
         "                     ?*::(INSTR|SOCKET)), each with its identity when it\n"
         "                     answers within 2 s\n"
         "  --json             one JSON document on standard output instead of text\n"
         "  --trace            every VISA call on standard error, with its bytes\n"
         "  --help             this text\n"
         "\n"
         "Exit status: 0 benchfw could update RESOURCE now (list: the search ran);\n"
         "1 it could not, and the report says why; 2 a usage error.\n";
}

// Options may stand anywhere among the words and repeat. --help or -h returns at once, ignoring
// what follows but not an unknown option before it. Any other word starting with '-' is an error,
// so a lone "-" is refused too.
std::optional<CommandLine> parseCommandLine(int argc, char** argv, std::string& error) {
  CommandLine command;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    // A null argv entry is taken as an empty word, which later fails as a resource.
    const std::string_view arg = argv[i] ? argv[i] : "";
    if (arg == "--json") {
      command.json = true;
    } else if (arg == "--trace") {
      command.trace = true;
    } else if (arg == "--help" || arg == "-h") {
      command.mode = CommandLine::Mode::help;
      return command;
    } else if (!arg.empty() && arg[0] == '-') {
      error = "unknown option " + escapeBytes(arg);
      return std::nullopt;
    } else {
      words.emplace_back(arg);
    }
  }
  // list alone leaves target empty for listAll's default; "list ''" is refused because its empty
  // expression would be taken for that default.
  if (!words.empty() && words[0] == kListWord) {
    if (words.size() > 2) {
      error = "list takes one expression at most";
      return std::nullopt;
    }
    command.mode = CommandLine::Mode::list;
    command.target = words.size() == 2 ? words[1] : "";
    if (words.size() == 2 && command.target.empty()) {
      error = "the expression is empty";
      return std::nullopt;
    }
    return command;
  }
  // Examine mode needs exactly one non-empty word: none gives "no resource given", while two words
  // or a single empty one give "one resource at a time".
  if (words.size() != 1 || words[0].empty()) {
    error = words.empty() ? "no resource given" : "one resource at a time";
    return std::nullopt;
  }
  command.target = words[0];
  return command;
}

int runProbe(int argc, char** argv) {
  std::string error;
  const std::optional<CommandLine> command = parseCommandLine(argc, argv, error);
  if (!command) {
    std::fprintf(stderr, "benchfw-probe: %s\n%s", error.c_str(), usageText().c_str());
    return kExitUsage;
  }
  if (command->mode == CommandLine::Mode::help) {
    writeOut(usageText());
    return kExitUpdatable;
  }
  if (command->trace) startTrace();
  ViSession resourceManager = VI_NULL;
  // Only a status below VI_SUCCESS fails; warnings pass. A failure exits 1, the same code as a
  // not-updatable verdict.
  if (const ViStatus status = viOpenDefaultRM(&resourceManager); status < VI_SUCCESS) {
    std::fprintf(stderr, "benchfw-probe: the VISA library does not start (status 0x%08X)\n",
                 static_cast<unsigned>(status));
    return kExitNotUpdatable;
  }
  // Constructed only after a successful open, so it never holds VI_NULL.
  SessionCloser closer(resourceManager);
  // Anything that is neither help nor list is examine mode.
  return command->mode == CommandLine::Mode::list ? listAll(resourceManager, *command)
                                                  : examineOne(resourceManager, *command);
}

}  // namespace benchfw::probe
