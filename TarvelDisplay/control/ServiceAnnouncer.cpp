/*
 * Registers one service with the Avahi daemon and keeps it up through name clashes and changes in
 * the daemon's state. The constructor fills State, makes the client and starts the poll thread;
 * from then on Avahi's callbacks drive the work. A running server leads to publish(), and a clash
 * over the service name leads to rename(), which publishes again under another name. A failed
 * setup is logged and leaves an object that can still be destroyed.
 */
#include "control/ServiceAnnouncer.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <utility>

#include "runtime/Log.hpp"

namespace tarvel {

namespace {
constexpr const char* kServiceType = "_tarveldisplay._tcp";
}

struct ServiceAnnouncer::State {
  std::string name;
  uint16_t port = 0;
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  bool toldNoDaemon = false;

  // Takes the client from the callback, since Avahi can call back from inside avahi_client_new(),
  // before `client` is set. A group that already holds the service is left alone, so a repeated
  // running state doesn't add it twice.
  void publish(AvahiClient* c) {
    if (!group) group = avahi_entry_group_new(c, &State::groupChanged, this);
    if (!group) return;
    if (!avahi_entry_group_is_empty(group)) return;
    int result = avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                               name.c_str(), kServiceType, nullptr, nullptr, port, nullptr);
    if (result == AVAHI_ERR_COLLISION) {
      rename();
      return;
    }
    if (result < 0 || avahi_entry_group_commit(group) < 0)
      Logger::control().notice(std::string("the control API is not announced on the network: ") +
                               avahi_strerror(avahi_client_errno(c)));
  }

  // The reset has to come before publish(), which returns at once while the group still holds an
  // entry. The new name is Avahi's allocation, so it is copied into `name` and then freed.
  void rename() {
    char* other = avahi_alternative_service_name(name.c_str());
    name = other;
    avahi_free(other);
    if (group) avahi_entry_group_reset(group);
    if (client) publish(client);
  }

  static void groupChanged(AvahiEntryGroup*, AvahiEntryGroupState state, void* context) {
    auto* self = static_cast<State*>(context);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) self->rename();
  }

  static void clientChanged(AvahiClient* c, AvahiClientState state, void* context) {
    auto* self = static_cast<State*>(context);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        self->publish(c);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      // The host's own records aren't established in these states, so the service is withdrawn.
      // The emptied group lets publish() add it again once the server runs.
      case AVAHI_CLIENT_S_REGISTERING:
        if (self->group) avahi_entry_group_reset(self->group);
        break;
      case AVAHI_CLIENT_CONNECTING:
        if (!self->toldNoDaemon) {
          self->toldNoDaemon = true;
          Logger::control().notice("no Avahi daemon: the control API is announced on the network once one runs");
        }
        break;
      case AVAHI_CLIENT_FAILURE:
        Logger::control().notice(std::string("the control API is not announced on the network: ") +
                                 avahi_strerror(avahi_client_errno(c)));
        break;
    }
  }
};

ServiceAnnouncer::ServiceAnnouncer(std::string name, uint16_t port) : state_(std::make_unique<State>()) {
  state_->name = name.empty() ? std::string("Tarvel Display") : std::move(name);
  state_->port = port;
  state_->poll = avahi_threaded_poll_new();
  if (!state_->poll) {
    Logger::control().notice("the control API is not announced on the network: Avahi could not start");
    return;
  }
  int error = 0;
  // With NO_FAIL the client waits for a daemon instead of failing when there is none.
  state_->client = avahi_client_new(avahi_threaded_poll_get(state_->poll), AVAHI_CLIENT_NO_FAIL, &State::clientChanged,
                                    state_.get(), &error);
  if (!state_->client) {
    Logger::control().notice(std::string("the control API is not announced on the network: ") + avahi_strerror(error));
    return;
  }
  // Started last, so the poll thread first runs with `client` already set.
  avahi_threaded_poll_start(state_->poll);
}

ServiceAnnouncer::~ServiceAnnouncer() {
  if (!state_->poll) return;
  // The thread stops first so that no callback runs during the teardown; the poll goes last
  // because the client is built on it.
  avahi_threaded_poll_stop(state_->poll);
  if (state_->client) avahi_client_free(state_->client);  // frees the entry group too
  avahi_threaded_poll_free(state_->poll);
}

}  // namespace tarvel
