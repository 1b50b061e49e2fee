// Script fragments for the instrument dialogues the updater holds, so each
// test spells out only what it changes.
#ifndef BENCHFW_TESTS_DIALOGUE_H
#define BENCHFW_TESTS_DIALOGUE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entry_point.h"
#include "visa_double.h"

namespace benchfw::testing {

inline constexpr ViSession kRm = 1;
inline constexpr char kResource[] = "TCPIP0::192.0.2.7::5025::SOCKET";
inline const std::string kNoError = "+0,\"No error\"\n";
inline const std::string kIdentity = "BENCHLAB,BL-7000,SN000123,MAIN 2.5.1\n";

using test::capture;
using test::Outcome;
using test::runEntry;

inline std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Step openRm() {
  Step s{Op::openDefaultRM};
  s.session = kRm;
  return s;
}

inline Step sleeps() { return call(Op::sleep); }

// An instrument that answers at once: open, poll timeout, status byte, link timeout.
inline std::vector<Step> answeringOpen(ViSession vi) {
  return {opens(vi), call(Op::setAttribute), call(Op::readStb), call(Op::setAttribute)};
}

// One error check: the query and its reply.
inline std::vector<Step> errorCheck(std::string reply = kNoError) {
  return {call(Op::printf), replies(std::move(reply))};
}

// isMainAppRunning with the given state reply; every error check clean.
inline std::vector<Step> stateQuery(std::string state, std::string idn = kIdentity) {
  return std::vector<Step>{call(Op::clear), call(Op::printf)} + errorCheck() +
         std::vector<Step>{call(Op::printf), replies(std::move(idn))} + errorCheck() +
         std::vector<Step>{call(Op::printf), replies(std::move(state))} + errorCheck();
}

// A download that the instrument takes: header, image, trailer, "*OPC?" reply, error check.
inline std::vector<Step> download() {
  return std::vector<Step>{call(Op::printf), call(Op::bufWrite), call(Op::printf), replies("1\n")} +
         errorCheck();
}

inline std::vector<Step> restart() { return {call(Op::printf)}; }
inline std::vector<Step> closes() { return {call(Op::close)}; }

}  // namespace benchfw::testing

#endif
