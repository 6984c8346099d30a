// The main-queue bridge: work posted here runs on the application's main thread (Qt's event
// loop in the application; a pump that tests drain explicitly).
// Thread rules: `post` is safe from any thread; the pump runs on whichever thread drains it.
#pragma once

#include <functional>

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
};

}  // namespace tarvel
