// The updater's standard error, piece by piece, as every end-to-end suite
// expects it: the one place that knows its texts.
#ifndef BENCHFW_TESTS_SUPPORT_EXPECTED_STDERR_H
#define BENCHFW_TESTS_SUPPORT_EXPECTED_STDERR_H

#include <string>

namespace benchfw::test {

inline const std::string kOpenVisa = "Open VISA\n";
inline const std::string kVisaError = "\nVISA error\n";

// The updater's messages for one resource string.
struct Texts {
  std::string resource;

  std::string open() const;
  std::string identity(const std::string& idn) const;  // the reply's own LF included
  std::string state(const std::string& reply) const;
  std::string phase(const std::string& idn, const std::string& state) const;
  std::string subStarted() const;
  std::string mainStarted() const;
  std::string subDone() const;
  std::string mainDone() const;
  // `reply` with its own line feed, as the instrument sent it.
  std::string instrumentError(int tag, const std::string& reply) const;
  // The whole run of an instrument that starts in the main application.
  std::string fullUpdate() const;
  // The same run, ended by the instrument dropping the link in the middle
  // of the main image.
  std::string cutInMainImage() const;
  // The run that finds the sub application running (`subIdn`) and
  // replaces the main application.
  std::string updateFromSub(const std::string& subIdn) const;
  // The same with every identity reply replaced by `idn` (without its LF:
  // the identity echo then runs straight into the state echo when `idn`
  // is cut short by a NUL or a bound).
  std::string fullUpdateShowing(const std::string& idnEcho) const;

  // Identities of the simulated instrument, before and after the updates
  // (the versions after come from the embedded images).
  static std::string mainBefore();
  static std::string subBefore();
  static std::string subAfter();
  static std::string mainAfter();
};

// The build embeds placeholder images (which the simulator checks and whose
// versions it shows), not real firmware.
bool placeholderImages();

}  // namespace benchfw::test

#endif
