/*
 * Builds the exact standard-error text the updater is expected to print by joining small message
 * pieces in the order it emits them. Texts carries the resource string, phase chains the open,
 * identity and state echoes, and the whole-run builders interleave phases with the download lines.
 * The identities shown after an update come from inspecting the embedded images: when an image's
 * header parses, its version is shown, otherwise the earlier version stays.
 */
#include "expected_stderr.h"

#include <cstddef>

#include "payload/images.h"
#include "wire/image_format.h"

namespace benchfw::test {
namespace {

// The version an instrument shows once it runs `image`; real firmware
// carries no header we can read, and the simulator then keeps `before`.
std::string versionAfter(const unsigned char* image, std::size_t size, const char* before) {
  // An empty problem means the header was read and its version is usable.
  const wire::image::Inspection found = wire::image::inspect(image, size);
  return found.problem.empty() ? wire::image::versionText(found.version) : before;
}

std::string identityOf(const std::string& app, const std::string& version) {
  // For example app "MAIN" with version "2.5.0" ends the reply with ",MAIN 2.5.0".
  return "BENCHLAB,BL-7000,SN000123," + app + " " + version;
}

}  // namespace

// True only when both embedded images pass inspection.
bool placeholderImages() {
  return wire::image::inspect(mainAppImage, kMainAppImageSize).problem.empty() &&
         wire::image::inspect(subAppImage, kSubAppImageSize).problem.empty();
}

std::string Texts::open() const { return "Open Instrument(" + resource + ")\n"; }
std::string Texts::identity(const std::string& idn) const { return "*IDN? = " + idn + "\n"; }
std::string Texts::state(const std::string& reply) const {
  return ":DIAG:HW:HOST:FW:MAIN? = " + reply + "\n";
}
std::string Texts::phase(const std::string& idn, const std::string& reply) const {
  return open() + identity(idn) + state(reply);
}
std::string Texts::subStarted() const {
  // No line feed here: either "...Done\n" or kVisaError, whose text starts with a line feed,
  // completes the line.
  return "Update sub app (" + std::to_string(kSubAppImageSize) + " bytes) ...";
}
std::string Texts::mainStarted() const {
  return "Update main app (" + std::to_string(kMainAppImageSize) + " bytes) ...";
}
std::string Texts::subDone() const { return subStarted() + "...Done\n"; }
std::string Texts::mainDone() const { return mainStarted() + "...Done\n"; }
std::string Texts::instrumentError(int tag, const std::string& reply) const {
  return "(" + std::to_string(tag) + ") err=" + reply + "\n";
}

std::string Texts::fullUpdate() const {
  // The state reply reads "1" while the main application runs and "0" after the sub update, and it
  // returns to "1" once the main image is in.
  return kOpenVisa + phase(mainBefore(), "1") + subDone() + phase(subAfter(), "0") + mainDone() +
         phase(mainAfter(), "1");
}

std::string Texts::cutInMainImage() const {
  // The run stops right after the main download starts, and the error text ends that line.
  return kOpenVisa + phase(mainBefore(), "1") + subDone() + phase(subAfter(), "0") + mainStarted() +
         kVisaError;
}

// Phase 1 finds the sub application and sends nothing.
std::string Texts::updateFromSub(const std::string& subIdn) const {
  // Both phases show the same subIdn because nothing was sent between them.
  return kOpenVisa + phase(subIdn, "0") + phase(subIdn, "0") + mainDone() + phase(mainAfter(), "1");
}

std::string Texts::fullUpdateShowing(const std::string& idnEcho) const {
  // idnEcho gets no line feed, so the state echo follows it directly.
  const std::string shown = open() + "*IDN? = " + idnEcho;
  return kOpenVisa + shown + state("1") + subDone() + shown + state("0") + mainDone() + shown +
         state("1");
}

std::string Texts::mainBefore() { return identityOf("MAIN", "2.5.0"); }
std::string Texts::subBefore() { return identityOf("SUB", "1.3.1"); }
std::string Texts::subAfter() {
  return identityOf("SUB", versionAfter(subAppImage, kSubAppImageSize, "1.3.1"));
}
std::string Texts::mainAfter() {
  return identityOf("MAIN", versionAfter(mainAppImage, kMainAppImageSize, "2.5.0"));
}

}  // namespace benchfw::test
