// Video probing: what a video file holds, read from a file on the disk as uploads are.
#include "fuzz/FuzzSupport.hpp"
#include "media/VideoDecoder.hpp"

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string problem;
  (void)probeVideoFile(fuzz::scratchFile("video", fuzz::text(data, size)).string(), &problem);
  return 0;
}
