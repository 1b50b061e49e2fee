/*
 * Turns one Examination into a Report and renders reports and resource listings as aligned text or
 * as JSON. judge is the only place a verdict is formed. It collects the reasons benchfw cannot
 * update the instrument and decides from the state reply which application runs. Unless the build
 * refuses or no state reply came, it also builds the update plan, and a duration when it has both
 * a transfer rate and a measured round trip. reportText and reportJson read only the finished
 * Report, so judge comes first and either renderer after it; text rows share a label column built
 * by line(), and JSON is assembled by hand with every absent field written as null.
 */
#include "probe/report.h"

#include <algorithm>
#include <cstdio>

#include "driver/rehearsal.h"
#include "link/commands.h"
#include "link/queries.h"
#include "probe/escape.h"

namespace benchfw::probe {
namespace {

// The report's labels stand in a column of this width.
constexpr int kLabelWidth = 11;
// Continuation lines (plan steps, duration parts, reasons) start with these 13 spaces rather than
// going through line().
constexpr const char* kIndent = "             ";

// Main first, then sub: the order of the image rows in both the text and the JSON report.
const FirmwareImage* const kImages[] = {&kMainAppFirmware, &kSubAppFirmware};

// Formats one double with a printf pattern; snprintf cuts anything beyond 63 characters, which the
// short patterns used here never reach.
std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// Pads the label to kLabelWidth, so line("Build", "x") gives "Build", six spaces, "x" and a line
// feed; a label longer than 11 characters is not cut and pushes its text right.
std::string line(const char* label, const std::string& text) {
  char head[32];
  std::snprintf(head, sizeof head, "%-*s", kLabelWidth, label);
  return head + text + "\n";
}

// A reply as the updater shows it, without its line feed.
std::string shownReply(const std::string& reply) {
  std::string_view text = reply;
  // Only one trailing line feed is dropped; a carriage return before it and any other bytes are
  // left to escapeBytes.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return escapeBytes(text);
}

// Any interface type not listed here shows as "other" in both reports.
const char* interfaceName(ViUInt16 type) {
  switch (type) {
    case VI_INTF_GPIB: return "GPIB";
    case VI_INTF_VXI: return "VXI";
    case VI_INTF_GPIB_VXI: return "GPIB-VXI";
    case VI_INTF_ASRL: return "ASRL";
    case VI_INTF_PXI: return "PXI";
    case VI_INTF_TCPIP: return "TCPIP";
    case VI_INTF_USB: return "USB";
    default: return "other";
  }
}

// The default branch also covers Application::unknown.
const char* applicationName(Application app) {
  switch (app) {
    case Application::main: return "main";
    case Application::sub: return "sub";
    default: return "unknown";
  }
}

// check falls to the default branch, so any action not listed would also read as check.
const char* actionName(PlanStep::Action action) {
  switch (action) {
    case PlanStep::Action::sendImage: return "send_image";
    case PlanStep::Action::restart: return "restart";
    case PlanStep::Action::wait: return "wait";
    default: return "check";
  }
}

std::string stepText(const PlanStep& step) {
  switch (step.action) {
    case PlanStep::Action::sendImage:
      return std::string("send the ") + step.app + " image (" + std::to_string(step.image->size) +
             " bytes)";
    case PlanStep::Action::restart:
      return std::string("restart the instrument into the ") + step.app + " application";
    case PlanStep::Action::wait: return format("wait %g s", step.waitMs / 1000.0);
    default: return std::string("check that the ") + step.app + " application runs";
  }
}

// A step name other than parse, open, identity or state reads as an answer that did not come in
// time.
std::string failureReason(const Failure& failure) {
  const std::string& step = failure.step;
  const char* what = step == "parse"      ? "the resource string does not parse"
                     : step == "open"     ? "the instrument could not be opened"
                     : step == "identity" ? "the instrument did not answer *IDN?"
                     : step == "state"    ? "the instrument did not answer the state query"
                                          : "the instrument did not answer in time";
  return std::string(what) + ": " + escapeBytes(failure.text);
}

// An absent string becomes the JSON literal null rather than an empty string, so scripts can tell
// no reply from an empty one.
std::string jsonOptionalString(const std::optional<std::string>& text) {
  return text ? jsonString(*text) : "null";
}

// status is null when the failure carries no VISA status.
std::string jsonFailure(const std::optional<Failure>& failure) {
  if (!failure) return "null";
  return "{\"step\": " + jsonString(failure->step) +
         ", \"status\": " + (failure->status ? std::to_string(*failure->status) : "null") +
         ", \"text\": " + jsonString(failure->text) + "}";
}

std::string jsonInterface(const Examination& found) {
  return found.interfaceType ? jsonString(interfaceName(*found.interfaceType)) : "null";
}

// Every step object has all four keys: app is null for a wait, bytes is set only for send_image
// and wait_ms only for wait, so each action has the same shape.
std::string jsonStep(const PlanStep& step) {
  const bool send = step.action == PlanStep::Action::sendImage;
  const bool wait = step.action == PlanStep::Action::wait;
  return std::string("{\"action\": ") + jsonString(actionName(step.action)) +
         ", \"app\": " + (step.app ? jsonString(step.app) : "null") +
         ", \"bytes\": " + (send ? std::to_string(step.image->size) : "null") +
         ", \"wait_ms\": " + (wait ? std::to_string(step.waitMs) : "null") + "}";
}

// Seconds and the round trip carry three decimals and the rate is rounded to whole bytes per
// second, so 11.9e6 prints as 11900000.
std::string jsonDuration(const std::optional<DurationEstimate>& d) {
  if (!d) return "null";
  return "{\"seconds\": " + format("%.3f", d->seconds) +
         ", \"wait_ms\": " + std::to_string(d->waitMs) +
         ", \"transfer_bytes\": " + std::to_string(d->transferBytes) +
         ", \"transfer_seconds\": " + format("%.3f", d->transferSeconds) +
         ", \"bytes_per_second\": " + format("%.0f", d->rate.bytesPerSecond) +
         ", \"rate_assumed\": " + (d->rate.assumed ? "true" : "false") +
         ", \"rate_basis\": " + jsonString(d->rate.basis) +
         ", \"round_trips\": " + std::to_string(d->roundTrips) +
         ", \"round_trip_ms\": " + format("%.3f", d->roundTripMs) + "}";
}

// Only the first image row carries the Images label; later rows get an empty label padded to the
// same width, so their columns line up. snprintf cuts each row at 159 characters.
std::string imagesText(bool rehearsalBuild) {
  std::string text;
  const char* label = "Images";
  for (const FirmwareImage* image : kImages) {
    char row[160];
    std::snprintf(row, sizeof row, "%-5s %9u bytes  sha256 %s", image->app,
                  static_cast<unsigned>(image->size), image->sha256);
    text += line(label, row);
    label = "";
  }
  text += line("Build", rehearsalBuild ? "a rehearsal build: placeholder images, for simulated "
                                         "instruments on this machine only"
                                       : "a release build with the instrument's firmware");
  return text;
}

// Empty when judge made no plan. The numbered steps come first; the duration then either says it
// was not estimated or splits the estimate into waits, transfer and queries, the three parts
// estimateDuration adds up.
std::string planText(const Report& report) {
  if (!report.plan) return "";
  std::string text = line("Plan", "benchfw " + escapeBytes(report.found.resource) + " would now");
  int n = 0;
  for (const PlanStep& step : *report.plan)
    text += kIndent + std::to_string(++n) + ". " + stepText(step) + "\n";
  // judge leaves the duration empty unless it had both a transfer rate and a measured round trip.
  if (!report.duration) {
    text += line("Duration", "not estimated: the rate of this kind of link is not known");
    return text;
  }
  const DurationEstimate& d = *report.duration;
  text += line("Duration", format("about %.1f s", d.seconds) +
                               " beyond the instrument's own time to store each image and to "
                               "restart:");
  // Waits go through %g, so 20000 ms shows as "20 s".
  text += kIndent + format("%g s of waits after the restarts;\n", d.waitMs / 1000.0);
  text += kIndent + format("%.1f s to send ", d.transferSeconds) + std::to_string(d.transferBytes) +
          " bytes at " + format("%.0f bytes/s", d.rate.bytesPerSecond) + " (" + d.rate.basis +
          ");\n";
  text += kIndent + std::to_string(d.roundTrips) + " queries " +
          format("at %.2f ms each (measured by *IDN?)\n", d.roundTripMs);
  return text;
}

}  // namespace

// Tests the main reply first, then the sub reply; any other reply is unknown.
Application applicationOf(const std::string& stateReply) {
  const auto length = static_cast<ViUInt32>(stateReply.size());
  if (replyIs(stateReply.data(), length, kMainRunningReply)) return Application::main;
  if (replyIs(stateReply.data(), length, kSubRunningReply)) return Application::sub;
  return Application::unknown;
}

// Takes the examination by value and moves it into the report. Reasons accumulate in a fixed
// order: rehearsal refusal, examination failure, unknown state reply. An empty list is the verdict
// that benchfw can update now.
Report judge(Examination found, bool rehearsalBuild) {
  Report report;
  report.found = std::move(found);
  report.rehearsalBuild = rehearsalBuild;
  const Examination& f = report.found;
  // A rehearsal benchfw refuses before it opens anything.
  const bool refused = rehearsalBuild && !namesInstrumentOnThisMachine(f.resource);
  if (refused) {
    report.reasons.push_back(
        "this benchfw is a rehearsal build: it carries placeholder images and updates only "
        "simulated instruments on this machine (TCPIP on localhost, 127.x.x.x or [::1]; "
        "ASRL/dev/pts/N)");
  }
  if (f.failure) report.reasons.push_back(failureReason(*f.failure));
  // application stays empty when no state reply came, and that later stops planning.
  if (f.stateReply) report.application = applicationOf(*f.stateReply);
  // An empty optional never equals unknown, so this branch runs only when a state reply exists and
  // matched neither known reply, which is why stateReply can be dereferenced below.
  if (report.application == Application::unknown) {
    report.reasons.push_back("the state reply \"" + escapeBytes(*f.stateReply) +
                             "\" is neither \"1\\n\" (main) nor \"0\\n\" (sub): benchfw would take "
                             "it for the sub application and send the main image");
  }
  // No plan for a refused build or a missing state reply; an unknown reply still gets the
  // sub-application plan benchfw would run, though its reason marks the instrument not updatable.
  if (refused || !report.application) return report;
  // Main running gives seven steps; sub running gives the last four of them.
  report.plan = updatePlan(report.application == Application::main);
  const std::optional<TransferRate> rate = transferRate(f);
  // Without either the rate for this kind of link or the round trip measured during the
  // examination, the duration stays empty and the text says it was not estimated.
  if (rate && f.roundTripMs)
    report.duration = estimateDuration(*report.plan, *rate, *f.roundTripMs);
  return report;
}

// Writes Resource, then Identity and Running when known, the images, the plan, and last the
// verdict with one indented line per reason.
std::string reportText(const Report& report) {
  const Examination& f = report.found;
  std::string text = line("Resource", escapeBytes(f.resource));
  if (f.identity) text += line("Identity", shownReply(*f.identity));
  if (report.application) {
    const char* running = *report.application == Application::main  ? "the main application"
                          : *report.application == Application::sub ? "the sub application"
                                                                    : "not known";
    // Shows the state query as sent, kCmdQueryMain with a question mark, next to the reply that
    // decided the application.
    text += line("Running", std::string(running) + " (" + kCmdQueryMain +
                                "? = " + shownReply(*f.stateReply) + ")");
  }
  text += imagesText(report.rehearsalBuild);
  text += planText(report);
  if (report.reasons.empty()) return text + line("Verdict", "benchfw can update it now");
  text += line("Verdict", "benchfw cannot update it now:");
  for (const std::string& reason : report.reasons) text += kIndent + ("- " + reason) + "\n";
  return text;
}

// Builds the JSON by hand in a fixed key order; every key is present in every report, as null or
// an empty array when absent, and updatable is true exactly when reasons is empty.
std::string reportJson(const Report& report) {
  const Examination& f = report.found;
  std::string images;
  for (const FirmwareImage* image : kImages) {
    if (!images.empty()) images += ", ";
    images += "{\"app\": " + jsonString(image->app) +
              ", \"bytes\": " + std::to_string(image->size) +
              ", \"sha256\": " + jsonString(image->sha256) + "}";
  }
  std::string plan = "null";
  if (report.plan) {
    plan = "[";
    for (const PlanStep& step : *report.plan)
      plan += (plan.size() > 1 ? ", " : "") + jsonStep(step);
    plan += "]";
  }
  std::string reasons;
  for (const std::string& reason : report.reasons)
    reasons += (reasons.empty() ? "" : ", ") + jsonString(reason);
  return "{\n  \"resource\": " + jsonString(f.resource) +
         ",\n  \"interface\": " + jsonInterface(f) +
         ",\n  \"identity\": " + jsonOptionalString(f.identity) +
         ",\n  \"state_reply\": " + jsonOptionalString(f.stateReply) + ",\n  \"application\": " +
         (report.application ? jsonString(applicationName(*report.application)) : "null") +
         ",\n  \"failure\": " + jsonFailure(f.failure) + ",\n  \"images\": [" + images +
         "],\n  \"rehearsal_build\": " + (report.rehearsalBuild ? "true" : "false") +
         ",\n  \"plan\": " + plan + ",\n  \"duration\": " + jsonDuration(report.duration) +
         ",\n  \"updatable\": " + (report.reasons.empty() ? "true" : "false") +
         ",\n  \"reasons\": [" + reasons + "]\n}\n";
}

// An empty search says so instead of printing nothing. Otherwise names are padded to the longest
// escaped name plus two: with names of 10 and 14 characters, both fill 16 columns before the
// identity.
std::string listingText(const Listing& listing) {
  if (listing.rows.empty()) return "No resources match " + escapeBytes(listing.expression) + ".\n";
  std::size_t width = 0;
  for (const Examination& row : listing.rows)
    width = std::max(width, escapeBytes(row.resource).size());
  std::string text;
  for (const Examination& row : listing.rows) {
    std::string name = escapeBytes(row.resource);
    // width is the maximum, so resize only ever pads here.
    name.resize(width + 2, ' ');
    // An identity wins over a failure; a row with neither still says it has no identity.
    text += name +
            (row.identity  ? shownReply(*row.identity)
             : row.failure ? "no identity: " + failureReason(*row.failure)
                           : std::string("no identity")) +
            "\n";
  }
  return text;
}

// Each row object sits on its own line, indented four spaces; with no rows the array prints as []
// on one line, otherwise its closing bracket gets a line of its own.
std::string listingJson(const Listing& listing) {
  std::string rows;
  for (const Examination& row : listing.rows) {
    rows += std::string(rows.empty() ? "\n" : ",\n") +
            "    {\"resource\": " + jsonString(row.resource) +
            ", \"interface\": " + jsonInterface(row) +
            ", \"identity\": " + jsonOptionalString(row.identity) +
            ", \"failure\": " + jsonFailure(row.failure) + "}";
  }
  return "{\n  \"expression\": " + jsonString(listing.expression) +
         ",\n  \"bound_ms\": " + std::to_string(listing.boundMs) + ",\n  \"resources\": [" + rows +
         (rows.empty() ? "" : "\n  ") + "]\n}\n";
}

}  // namespace benchfw::probe
