// Still decoding with the limits the media library uses, from a file on the disk as uploads are.
#include "fuzz/FuzzSupport.hpp"
#include "media/StillDecoder.hpp"

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Small limits keep each run quick; the checks are the same at any size.
  StillLimits limits{.maxSide = 512, .maxPixels = int64_t(2048) * 2048};
  StillDecode decoded = decodeStill(fuzz::scratchFile("still", fuzz::text(data, size)), limits);
  if (decoded.bitmap.has_value() != (decoded.problem == StillDecode::Problem::none)) std::abort();
  return 0;
}
