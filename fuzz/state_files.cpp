// The state files read at start, each by its real reader from a file on the disk: the first byte
// picks the file, the rest is its content.
#include "control/ControlPairing.hpp"
#include "engine/DisplayEngine.hpp"
#include "engine/StageMessages.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "media/MediaKeeper.hpp"
#include "media/VideoSound.hpp"
#include "model/StateFile.hpp"

using namespace tarvel;

// Each case writes the content to a scratch file under a fixed name, truncating what the previous
// input left there, then hands the reader its path.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes = fuzz::text(data + 1, size - 1);
  // A first byte of 9 gives 3, the messages file.
  switch (data[0] % 6) {
    case 0:
      fuzz::roundTrip(DisplayEngine::loadLayout(fuzz::scratchFile("layout.json", bytes)));
      break;
    case 1:
      // The looks come as a range rather than one optional, so each is encoded here without
      // roundTrip.
      for (const ScreenLook& look : DisplayEngine::loadLooks(fuzz::scratchFile("looks.json", bytes)))
        (void)dumpCompact(look.encode());
      break;
    case 2:
      // Decoding is tried only when readStateFile gives a value.
      if (auto json = readStateFile(fuzz::scratchFile("media.json", bytes)))
        fuzz::roundTrip(MediaKeeper::decode(*json));
      break;
    case 3:
      if (auto json = readStateFile(fuzz::scratchFile("messages.json", bytes)))
        fuzz::roundTrip(StageMessages::decode(*json));
      break;
    case 4:
      if (auto json = readStateFile(fuzz::scratchFile("sound.json", bytes)))
        fuzz::roundTrip(VideoSound::Settings::decode(*json));
      break;
    case 5: {
      // Stands in for the source of random bytes: it fills the buffer with 7s and reports success,
      // so equal inputs run alike.
      ControlPairing pairing(fuzz::scratchFile("pairing.json", bytes), [](uint8_t* out, std::size_t count) {
        std::fill(out, out + count, 7);
        return true;
      });
      (void)pairing.clients();
      (void)pairing.authorize(std::string("token"), 1e9);
      break;
    }
  }
  return 0;
}
