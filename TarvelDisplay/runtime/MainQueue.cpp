#include "runtime/MainQueue.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "runtime/Log.hpp"

namespace tarvel {

namespace {

std::mutex mainMutex;
MainQueue::Poster installedPoster;
std::deque<std::function<void()>> pump;
QueueCounts pumpCounts;
bool pumpOverflowing = false;

}  // namespace

void MainQueue::install(Poster poster) {
  std::deque<std::function<void()>> waiting;
  {
    std::lock_guard lock(mainMutex);
    installedPoster = poster;
    if (poster) waiting.swap(pump);
  }
  // Work posted before the event loop existed goes to it in the order it was posted.
  for (auto& work : waiting) poster(std::move(work));
}

void MainQueue::post(std::function<void()> work) {
  Poster poster;
  bool firstOverBound = false;
  {
    std::lock_guard lock(mainMutex);
    if (!installedPoster) {
      if (pump.size() >= MainQueue::kPumpBound) {
        pumpCounts.overBound += 1;
        firstOverBound = !pumpOverflowing;
        pumpOverflowing = true;
      }
      pump.push_back(std::move(work));
      pumpCounts.mostPending = std::max(pumpCounts.mostPending, pump.size());
    } else {
      poster = installedPoster;
    }
  }
  // Logged outside the lock: a log sink may post here itself.
  if (firstOverBound) Logger::engine().error("The main queue's pump passed its bound; nothing is dropped");
  if (poster) poster(std::move(work));
}

int MainQueue::drain() {
  int ran = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mainMutex);
      if (pump.empty()) return ran;
      work = std::move(pump.front());
      pump.pop_front();
      if (pump.empty()) pumpOverflowing = false;
    }
    // Run outside the lock: the work may post more, which this same drain then runs.
    work();
    ++ran;
  }
}

QueueCounts MainQueue::counts() {
  std::lock_guard lock(mainMutex);
  QueueCounts out = pumpCounts;
  out.pending = pump.size();
  return out;
}

}  // namespace tarvel
