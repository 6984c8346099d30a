// The JSON records a sender sends, each read as its route reads it: the first byte picks the
// record, the rest is the request body.
#include "control/HTTPMessage.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "media/MediaKeeper.hpp"
#include "model/Json.hpp"
#include "model/ScreenInfo.hpp"
#include "model/ScreenLayout.hpp"
#include "model/ScreenLook.hpp"
#include "model/ScreenMessage.hpp"
#include "model/ScreenVideo.hpp"

using namespace tarvel;

namespace {

// Takes the whole body as one R; when decode gives no record, roundTrip has nothing to encode and
// the input ends there.
template <class R>
void decodeOne(const Json& body) {
  fuzz::roundTrip(R::decode(body));
}

// Decodes element by element, so one that yields no value is skipped and those after it are still
// tried.
template <class R>
void decodeList(const Json& body) {
  if (!body.is_array()) return;
  for (const Json& element : body) fuzz::roundTrip(ScreensLenient<R>::decode(element).value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The picking byte must exist, and without this check size - 1 would wrap around for an empty
  // input.
  if (size < 1) return 0;
  std::optional<Json> body = parseBody(fuzz::text(data + 1, size - 1));
  if (!body) return 0;
  // The remainder keeps the pick within 0 to 11: a byte of 17 gives 5, the saved messages.
  // Changing the divisor changes which record existing inputs reach.
  switch (data[0] % 12) {
    case 0:
      decodeOne<ScreenLayout>(*body);
      break;
    case 1:
      decodeOne<ScreenLook>(*body);
      break;
    case 2:
      decodeOne<ScreenInfoUpdate>(*body);
      break;
    case 3:
      decodeOne<ScreenMessageRequest>(*body);
      break;
    case 4:
      decodeOne<ScreenMessageClear>(*body);
      break;
    case 5:
      decodeList<ScreenSavedMessage>(*body);
      break;
    case 6:
      decodeOne<MediaKeeper::KeepList>(*body);
      break;
    case 7:
      decodeOne<DisplaySoundChange>(*body);
      break;
    case 8:
      decodeOne<ScreenVideoCommand>(*body);
      break;
    case 9:
      decodeOne<ScreenTempo>(*body);
      break;
    case 10:
      decodeList<ScreenSamplePoint>(*body);
      break;
    case 11:
      decodeOne<DisplayClaim>(*body);
      break;
  }
  return 0;
}
