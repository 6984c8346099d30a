/*
 * Keeps a sorted list of NDI sources up to date from a loop on its own serial queue. Starting
 * records the time and queues the loop, which waits on the finder, sorts what it found and then
 * publishes it under the lock for callers to copy. Stopping only sets a flag that the loop reads
 * before each wait.
 */
#include "ndi/NDIDiscovery.hpp"

#include <unicode/coll.h>

#include <algorithm>

#include "runtime/Log.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {

NDIDiscovery::NDIDiscovery(std::function<std::shared_ptr<NDIFinding>()> makeFinder, std::function<double()> clock)
    : makeFinder_(std::move(makeFinder)), clock_(std::move(clock)) {}

NDIDiscovery::~NDIDiscovery() = default;

void NDIDiscovery::start() {
  {
    std::lock_guard hold(lock_);
    // Lets one caller through, so there is a single queue and loop; a search stopped before its
    // start never begins.
    if (state_.startedAt || state_.stopped) return;
    state_.startedAt = clock_();
    queue_ = std::make_unique<SerialQueue>("com.quenfold.display.ndi.find");
  }
  std::weak_ptr<NDIDiscovery> weak = weak_from_this();
  queue_->async([weak] {
    // The loop holds a strong reference while it runs, so `stop` is what ends it, not the release
    // of other references.
    if (auto self = weak.lock()) self->run();
  });
}

NDISourceFinding::State NDIDiscovery::state() {
  std::lock_guard hold(lock_);
  return state_;
}

void NDIDiscovery::stop() {
  std::lock_guard hold(lock_);
  state_.stopped = true;
}

void NDIDiscovery::run() {
  std::shared_ptr<NDIFinding> finder = makeFinder_ ? makeFinder_() : nullptr;
  if (!finder) {
    {
      std::lock_guard hold(lock_);
      // The start time stays set, so a later `start` does not try again.
      state_.failure = "NDI® couldn’t start looking for sources.";
    }
    Logger::output().error("NDI finder didn't start");
    return;
  }
  Logger::output().notice("looking for NDI sources");
  for (;;) {
    {
      std::lock_guard hold(lock_);
      if (state_.stopped) break;
    }
    finder->wait(kWaitMilliseconds);
    std::vector<NDISource> sources = finder->sources();
    sortByName(sources);
    // Taken only after the wait and the sort, so callers of `state` are not held up by either.
    std::lock_guard hold(lock_);
    state_.list = std::move(sources);
  }
}

void NDIDiscovery::sortByName(std::vector<NDISource>& sources) {
  thread_local std::unique_ptr<icu::Collator> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return std::unique_ptr<icu::Collator>();
    // Primary strength ignores case and accents; the numeric setting below puts "Cam 2" before
    // "Cam 10".
    made->setStrength(icu::Collator::PRIMARY);
    made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    return made;
  }();
  std::stable_sort(sources.begin(), sources.end(), [](const NDISource& a, const NDISource& b) {
    if (collator) {
      UErrorCode status = U_ZERO_ERROR;
      UCollationResult order = collator->compareUTF8(a.name, b.name, status);
      if (U_SUCCESS(status) && order != UCOL_EQUAL) return order == UCOL_LESS;
    }
    return a.name < b.name;  // equal for people: a fixed order all the same
  });
}

}  // namespace tarvel
