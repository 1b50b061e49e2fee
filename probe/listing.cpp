/*
 * Finds resource names through the VISA library and asks each for its identity from a pool of at
 * most kMostAskedAtOnce threads. The threads and the caller share a Board under one mutex. A
 * thread claims the next index, stamps its start, runs examine with a deadline and stores the
 * result. The caller walks the indices in order, waiting first for a start, then for a result
 * until start plus bound plus kGrace. Threads still asking move into the returned Identities.
 */
#include "probe/listing.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "link/status_check.h"

namespace benchfw::probe {
namespace {

using Clock = std::chrono::steady_clock;

// A little beyond each instrument's bound, so that a step its own time-out
// ends right at the bound still reports why.
constexpr std::chrono::milliseconds kGrace{250};

// Shared with the threads, which may outlive the caller's wait.
struct Board {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0;  // the next name a thread takes
  // started[i] is set when a thread takes name i, and done[i] when its examine returns. Both are
  // sized to the names before any thread starts.
  std::vector<std::optional<Clock::time_point>> started;
  std::vector<std::optional<Examination>> done;
};

// Each thread holds its own copy of the names and a share of the board, so neither dangles if
// identifyAll returns first.
void askInTurn(std::shared_ptr<Board> board, ViSession resourceManager,
               std::vector<std::string> resources, std::chrono::milliseconds bound) {
  for (;;) {
    std::size_t i = 0;
    Clock::time_point start;
    {
      std::lock_guard lock(board->mutex);
      if (board->next == resources.size()) return;
      // Claiming the index and stamping its start under one lock means the caller never sees a
      // claimed index without its start.
      i = board->next++;
      start = Clock::now();
      board->started[i] = start;
    }
    board->changed.notify_all();
    // No state query, and every step of this instrument ends by start plus bound.
    Examination found =
        examine(resourceManager, resources[i], ExamineOptions{false, start + bound});
    {
      std::lock_guard lock(board->mutex);
      board->done[i] = std::move(found);
    }
    board->changed.notify_all();
  }
}

}  // namespace

std::vector<std::string> findResources(ViSession resourceManager, const std::string& expression) {
  StatusCheck status;
  ViFindList list = VI_NULL;
  ViUInt32 count = 0;
  ViChar name[VI_FIND_BUFLEN] = {};
  const ViStatus found = viFindRsrc(resourceManager, expression.c_str(), &list, &count, name);
  // No match gives an empty list, not a thrown status.
  if (found == VI_ERROR_RSRC_NFOUND) return {};
  status.check(found);
  SessionCloser closer(list);
  std::vector<std::string> names;
  for (ViUInt32 i = 0; i < count; ++i) {
    // viFindRsrc already gave the first name; viFindNext gives each of the rest.
    if (i > 0) status.check(viFindNext(list, name));
    // Terminated by hand in case the library filled the buffer to its end.
    name[VI_FIND_BUFLEN - 1] = '\0';
    names.emplace_back(name);
  }
  return names;
}

Identities identifyAll(ViSession resourceManager, const std::vector<std::string>& resources,
                       std::chrono::milliseconds bound) {
  auto board = std::make_shared<Board>();
  board->started.resize(resources.size());
  board->done.resize(resources.size());
  std::vector<std::thread> threads;
  // With no names, no thread starts and the loop below does nothing.
  const std::size_t count = std::min(resources.size(), kMostAskedAtOnce);
  for (std::size_t t = 0; t < count; ++t)
    threads.emplace_back(askInTurn, board, resourceManager, resources, bound);

  Identities result;
  std::unique_lock lock(board->mutex);
  for (std::size_t i = 0; i < resources.size(); ++i) {
    // Until it has an answer, or its bound has passed since it started.
    board->changed.wait(lock, [&] { return board->done[i] || board->started[i]; });
    // The bound runs from the thread's start, not from the call. For example, started at 10 ms
    // with a bound of 2000 ms, it waits until 2260 ms.
    const Clock::time_point until = *board->started[i] + bound + kGrace;
    board->changed.wait_until(lock, until, [&] { return board->done[i].has_value(); });
    if (board->done[i]) {
      result.rows.push_back(*board->done[i]);
      continue;
    }
    Examination late;
    late.resource = resources[i];
    late.failure =
        Failure{"bound", std::nullopt, "no answer within " + std::to_string(bound.count()) + " ms"};
    result.rows.push_back(std::move(late));
    // That thread is still inside the library, so it is handed over still joinable rather than
    // joined here.
    result.allReturned = false;
  }
  lock.unlock();
  if (result.allReturned) {
    for (std::thread& thread : threads) thread.join();
  } else {
    result.stillAsking = std::move(threads);
  }
  return result;
}

Identities::~Identities() {
  for (std::thread& thread : stillAsking)
    if (thread.joinable()) thread.join();
}

void endWithoutWaiting(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit runs no atexit handlers or static destructors, so output is flushed by hand first.
  std::_Exit(status);
}

}  // namespace benchfw::probe
