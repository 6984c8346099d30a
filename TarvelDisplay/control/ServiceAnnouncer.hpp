// Announces the control API on the local network as a "_tarveldisplay._tcp" service named after
// the computer, through the Avahi daemon. Best effort: without a daemon one line is logged and the
// announcement waits for one to start; it never fails the server.
//
// Thread rules: made and destroyed on the owner's thread; Avahi's callbacks run on its own poll
// thread and touch only the entry group.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tarvel {

class ServiceAnnouncer {
 public:
  ServiceAnnouncer(std::string name, uint16_t port);
  ~ServiceAnnouncer();
  ServiceAnnouncer(const ServiceAnnouncer&) = delete;
  ServiceAnnouncer& operator=(const ServiceAnnouncer&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tarvel
