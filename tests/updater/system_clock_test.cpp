// The program's own sleep and clock (src/link/system_clock.cpp), in real
// time: the unit tests proper link a virtual clock instead.
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "link/clock.h"

namespace benchfw {
namespace {

using std::chrono::steady_clock;

std::int64_t steadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(steady_clock::now().time_since_epoch())
      .count();
}

TEST(SystemClock, CountsTheSecondsOfTheMonotonicClock) {
  // The wall clock would be some 1.7e9 seconds off; an operator who sets it
  // during an update must neither stretch nor cut a retry window.
  const std::int64_t before = steadySeconds();
  const std::int64_t now = clockSeconds();
  const std::int64_t after = steadySeconds();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

std::atomic<int> signalsTaken{0};
void takeSignal(int) { signalsTaken.fetch_add(1); }

TEST(SystemClock, SleepInterruptedBySignalsStillSleepsItsWholeTime) {
  // A handler without SA_RESTART: nanosleep returns early with EINTR.
  struct sigaction action {
  }, previous{};
  action.sa_handler = takeSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  signalsTaken = 0;

  const pthread_t sleeper = pthread_self();
  std::atomic<bool> awake{false};
  std::thread interrupter([&] {
    while (!awake) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!awake) pthread_kill(sleeper, SIGUSR1);
    }
  });
  const auto start = steady_clock::now();
  sleepMilliseconds(400);
  const auto slept = steady_clock::now() - start;
  awake = true;
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_GE(signalsTaken.load(), 2);
  EXPECT_GE(slept, std::chrono::milliseconds(400));
}

}  // namespace
}  // namespace benchfw
