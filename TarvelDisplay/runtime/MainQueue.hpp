// The main-queue bridge: work posted here runs on the application's main thread (Qt's event
// loop in the application; a pump that tests drain explicitly).
//
// Nothing posted here is ever dropped: it is lifecycle work (windows and devices opened and closed)
// that must not be lost. Its bound, kPumpBound items waiting in the pump, is the posters' rule;
// passing it is logged once and counted in `counts().overBound`. Qt's event loop bounds nothing
// either, so the same holds once a poster is installed.
// Thread rules: `post` is safe from any thread; the pump runs on whichever thread drains it.
#pragma once

#include <cstddef>
#include <functional>

#include "runtime/SerialQueue.hpp"

namespace tarvel {

class MainQueue {
 public:
  // Where posted work goes. The application installs one that posts into Qt's event loop; until
  // one is installed, work waits in the pump.
  using Poster = std::function<void(std::function<void()>)>;
  static void install(Poster poster);

  static void post(std::function<void()> work);
  // Runs everything that waits in the pump (tests and command-line modes); returns how many ran.
  static int drain();

  static constexpr size_t kPumpBound = 4096;
  // What waits in the pump, and how often posters went past its bound (nothing is dropped).
  static QueueCounts counts();
};

}  // namespace tarvel
