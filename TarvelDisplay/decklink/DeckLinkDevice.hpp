// One DeckLink device as the driver describes it, the SDI connectors it owns, and the device
// report (DeckLinkDeviceList) with its one-line summaries: the reply of GET /decklink/devices, the
// input of the --decklink report and of the status window.
//
// Thread rules: plain values. A device's `ref` keeps the driver's handle alive; the handle may be
// released on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "decklink/DeckLinkMode.hpp"
#include "model/JsonFwd.hpp"

namespace tarvel {

// The driver's handle behind a device; opaque outside the driver that made it.
class DeckLinkDeviceHandle {
 public:
  virtual ~DeckLinkDeviceHandle() = default;
};

struct DeckLinkDevice {
  struct Profile {
    uint32_t id = 0;
    bool active = false;
    bool operator==(const Profile&) const = default;
  };
  struct Connector {
    int64_t number = 0;  // as printed on the card, from 1
    bool input = false;
    bool output = false;
    bool operator==(const Connector&) const = default;
  };

  std::string modelName;
  std::string displayName;
  std::optional<int64_t> persistentID;
  std::optional<int64_t> groupID;
  std::optional<int64_t> topologicalID;
  std::optional<std::string> handle;
  int64_t subDeviceIndex = 0;
  int64_t subDeviceCount = 1;
  std::optional<uint32_t> profileID;
  std::optional<DeckLinkDuplex> duplex;
  bool canCapture = false;
  bool canPlay = false;
  bool formatDetection = false;
  bool internalKeying = false;
  bool externalKeying = false;
  std::optional<int64_t> minimumPreroll;
  bool playbackBusy = false;
  bool captureBusy = false;
  std::vector<Profile> profiles;
  std::vector<std::string> outputModes;
  std::shared_ptr<DeckLinkDeviceHandle> ref;

  std::vector<Connector> connectors() const;
  // The first connector with the direction, or nothing.
  std::optional<Connector> connector(bool input) const;
  // "SDI 1 and 2", "SDI 1, 3 and 4", or "no connector in this profile".
  std::string portsText() const;
  // Groups the sub-devices of one card: "group:%08llX" or "model:" + model name.
  std::string cardKey() const;
  // Names one device: "id:%08llX", or model|sub-device index|display name.
  std::string useKey() const;

  // Field equality over the fields that describe the device (not the handle, ids or flags that
  // do not change what it is).
  bool operator==(const DeckLinkDevice& other) const;
};

// The low 32 bits of an identifier as eight upper-case hexadecimal digits.
std::string deckLinkIDText(int64_t id);

struct DeckLinkDeviceList {
  struct Device {
    struct Profile {
      std::string id;
      std::string name;
      bool active = false;
      bool operator==(const Profile&) const = default;
      static std::optional<Profile> decode(const Json& json);
      Json encode() const;
    };

    std::string name;
    std::string model;
    std::optional<std::string> id;
    std::optional<std::string> group;
    int64_t subDevice = 1;
    int64_t subDevices = 1;
    std::vector<int64_t> ports;
    // The ports that send in the active profile: a full-duplex sub-device of a card that pairs its
    // connectors takes in on one of its two and sends on the other.
    std::vector<int64_t> outputPorts;
    bool plays = false;
    bool captures = false;
    std::optional<std::string> duplex;
    std::optional<std::string> profile;
    std::vector<Profile> profiles;
    std::vector<std::string> outputModes;
    bool formatDetection = false;
    std::vector<std::string> keying;
    std::vector<std::string> busy;
    std::vector<std::string> usedBy;

    static Device of(const DeckLinkDevice& device, std::vector<std::string> usedBy);
    // `notDrawn`: outputs of `usedBy` that the display doesn't draw (past the layout's pixel
    // budget); the summary says so instead of naming them as users.
    std::string summary(const std::set<std::string>& notDrawn = {}) const;
    bool operator==(const Device&) const = default;
    static std::optional<Device> decode(const Json& json);
    Json encode() const;
  };

  std::string status;  // "ready", "noDriver" or "notBuilt"
  std::optional<std::string> detail;
  std::optional<std::string> driver;
  std::optional<std::string> sdk;
  std::vector<Device> devices;

  bool operator==(const DeckLinkDeviceList&) const = default;
  static std::optional<DeckLinkDeviceList> decode(const Json& json);
  Json encode() const;
};

}  // namespace tarvel
