// `benchfw-probe list`: the resources the VISA library finds, each with its
// identity, all asked at once so that the list takes about one bound
// however many instruments there are.
#ifndef BENCHFW_PROBE_LISTING_H
#define BENCHFW_PROBE_LISTING_H

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "probe/examine.h"
#include "visa.h"

namespace benchfw::probe {

// Every instrument and every raw socket the library can name.
inline constexpr char kDefaultExpression[] = "?*::(INSTR|SOCKET)";
// Instruments asked at once; more wait for a free thread.
inline constexpr std::size_t kMostAskedAtOnce = 32;

// The names viFindRsrc finds for `expression`, in its order; none when
// nothing matches. Throws the status of any other failure
// (VI_ERROR_INV_EXPR for an expression that does not parse).
std::vector<std::string> findResources(ViSession resourceManager, const std::string& expression);

struct Identities {
  Identities() = default;
  Identities(Identities&&) = default;
  Identities& operator=(Identities&&) = default;
  // Waits for the threads still asking: only as long as the library's own
  // bound on a connect.
  ~Identities();

  std::vector<Examination> rows;  // in the order of the names
  // False when some instrument's open or query was still under way at its
  // bound. Its thread is left to the library's own bound; a program that
  // has said all it has to say ends without waiting for it
  // (endWithoutWaiting).
  bool allReturned = true;
  std::vector<std::thread> stillAsking;
};

// Opens each resource and asks *IDN?, each within `bound` from its start.
Identities identifyAll(ViSession resourceManager, const std::vector<std::string>& resources,
                       std::chrono::milliseconds bound);

// Ends the process with `status` once standard output is written, without
// running destructors that a thread still inside the library could meet.
[[noreturn]] void endWithoutWaiting(int status);

}  // namespace benchfw::probe

#endif
