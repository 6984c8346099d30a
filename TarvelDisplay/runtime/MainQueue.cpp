#include "runtime/MainQueue.hpp"

#include <deque>
#include <mutex>

namespace tarvel {

namespace {

std::mutex mainMutex;
MainQueue::Poster installedPoster;
std::deque<std::function<void()>> pump;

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
  {
    std::lock_guard lock(mainMutex);
    if (!installedPoster) {
      pump.push_back(std::move(work));
      return;
    }
    poster = installedPoster;
  }
  poster(std::move(work));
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
    }
    // Run outside the lock: the work may post more, which this same drain then runs.
    work();
    ++ran;
  }
}

}  // namespace tarvel
