/*
 * Writes the report from the top down and stops at the first step that rules out the next:
 * DeckLink missing from the build, then a library that doesn't load, then an empty device list.
 * The entry point without a support makes the standard one and hands it to the other, which leaves
 * the whole text and the status to report() and flushes afterwards, whichever way report()
 * returned. writeDevice() prints one device's block.
 */
#include "app/DeckLinkReport.hpp"

#include <sys/stat.h>

#include <cstring>
#include <ostream>

#include "decklink/DeckLinkSupport.hpp"
#include "decklink/bridge/DeckLinkBridge.h"

namespace tarvel {

namespace {

// The separator goes before every item but the first: {"a", "b"} with ", " gives "a, b", and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
  return out;
}

// The name line and the summary always appear; the lines after them appear only when the device
// has something to say there.
void writeDevice(std::ostream& out, const DeckLinkDeviceList::Device& device) {
  out << device.name << " · " << device.model << " · sub-device " << device.subDevice << " of " << device.subDevices;
  if (device.id) out << " · id " << *device.id;
  if (device.group) out << " · card " << *device.group;
  out << '\n';
  out << "    " << device.summary() << '\n';
  if (!device.profiles.empty()) {
    std::vector<std::string> profiles;
    for (const auto& profile : device.profiles)
      profiles.push_back(profile.name + " (" + profile.id + ")" + (profile.active ? ", active" : ""));
    out << "    profiles: " << joined(profiles, "; ") << '\n';
  }
  // A device that plays but lists no modes still gets this line, which tells it apart from one
  // that doesn't play at all.
  if (device.plays) {
    out << "    sends (8-bit YUV): "
        << (device.outputModes.empty() ? std::string("none of the modes Tarvel Display uses")
                                       : joined(device.outputModes, ", "))
        << '\n';
  }
  if (device.captures) {
    out << "    takes a signal in"
        << (device.formatDetection ? ", and detects its format" : ", without detecting its format") << '\n';
  }
  if (!device.keying.empty()) out << "    keys: " << joined(device.keying, " and ") << '\n';
}

int report(std::ostream& out, std::shared_ptr<DeckLinkSupport> support) {
  if (!QXDeckLinkIsBuilt()) {
    out << "DeckLink support isn’t in this build (the SDK’s headers weren’t found when it was built).\n";
    return 1;
  }
  out << "Built with the DeckLink SDK " << QXDeckLinkSDKVersion() << ", asking for its " << QXDeckLinkAPIVersionText()
      << " interfaces.\n";
  // The library the loader really opens: Desktop Video's through the system loader's search, or the
  // file at $TARVEL_DECKLINK_DRIVER.
  const char* path = QXDeckLinkDriverPath();
  // stat() needs a place to write, but only its return value is used.
  struct stat info {};
  // A slash means one definite file, which can be tested without loading it. A bare name is left
  // to the loader's search, so nothing is said here about whether it exists.
  if (std::strchr(path, '/'))
    out << "Desktop Video: " << path << (::stat(path, &info) == 0 ? " is there" : " isn’t there") << '\n';
  else
    out << "Desktop Video: " << path << ", through the system loader" << '\n';

  // Both failing kinds return inside the switch, so devices are asked for only once the driver has
  // loaded.
  DeckLinkStatus status = support->loadedState().status;
  switch (status.kind) {
    case DeckLinkStatus::Kind::noDriver:
      out << "doesn’t load: " << status.text << '\n';
      return 1;
    case DeckLinkStatus::Kind::notBuilt:
      return 1;
    case DeckLinkStatus::Kind::ready:
      out << "loads: Desktop Video " << status.text << '\n';
      break;
  }
  DeckLinkDeviceList list = support->report(true);
  if (list.devices.empty()) {
    out << "No DeckLink found.\n";
    return 0;
  }
  for (const auto& device : list.devices) writeDevice(out, device);
  return 0;
}

}  // namespace

int deckLinkReport(std::ostream& out, std::shared_ptr<DeckLinkSupport> support) {
  // report() takes the pointer by value, so this function's share is given up before the flush.
  int status = report(out, std::move(support));
  out.flush();
  return status;
}

int deckLinkReport(std::ostream& out) {
  return deckLinkReport(out, DeckLinkSupport::makeStandard());
}

}  // namespace tarvel
