// What the status window shows, as one value: the application controller fills it four times a
// second from the engine, the control server and the devices, and the window's views compare it
// with what they show. Below both the status view and the pairing card, so neither includes the
// other for it.
//
// Thread rules: a plain value; made and read on the main thread.
#pragma once

#include <QImage>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "control/ControlPairing.hpp"
#include "decklink/DeckLinkDevice.hpp"
#include "engine/LayoutBudget.hpp"
#include "media/MediaKeeper.hpp"
#include "model/DisplayHealth.hpp"
#include "model/ScreenLayout.hpp"
#include "model/ScreenMessage.hpp"
#include "model/ScreenVideo.hpp"
#include "ndi/NDISource.hpp"

namespace tarvel {

struct StatusState {
  struct PairingCode {
    std::string code;
    double expiresAt = 0;  // wall clock, seconds since 1970
    std::optional<std::string> requestedBy;
    std::vector<ControlPairing::Asker> askers;  // the latest first
    std::size_t moreAskers = 0;
    std::optional<ControlPairing::Asker> forAsker;  // a code for this asker alone
    bool operator==(const PairingCode&) const = default;
  };
  struct Client {
    std::string id;
    std::string name;
    bool operator==(const Client&) const = default;
  };

  std::optional<DisplayHealth> health;
  std::optional<LayoutBudget::Past> budgetPast;  // what of the layout is past its pixel budget
  std::optional<std::string> listening;
  std::optional<std::string> controlFailure;  // the control API didn't start: why, and what it means
  bool showOutputs = true;
  bool inWindows = false;
  std::optional<PairingCode> code;
  std::optional<std::string> pairingNote;  // paused, or the paired list not saved
  bool pairingPaused = false;              // offers to resume pairing
  // Who asks while no code shows (paused), the latest first, and how many more.
  std::vector<ControlPairing::Asker> pairingAskers;
  std::size_t pairingMoreAskers = 0;
  // The addresses whose rows gave way to a newcomer on a full list and that still ask, sorted.
  std::vector<std::string> pairingGaveWay;
  std::optional<std::string> startError;
  ScreenMessageState messages;
  bool clearing = false;  // "Clear" was pressed and the message is being taken down
  ScreenLayout layout;
  std::map<std::string, QImage> previews;
  std::optional<DisplaySound> sound;
  std::vector<ScreenVideoState> videos;
  std::optional<MediaSummary> media;
  bool pruning = false;
  std::optional<NDISourceList> ndiSources;
  std::optional<DeckLinkDeviceList> deckLinkDevices;
  std::vector<Client> clients;

  bool operator==(const StatusState&) const = default;
};

}  // namespace tarvel
