// The "--time" grammar, plain numbers and the "--info" facts file of the render mode.
#include "app/RenderMode.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "model/ScreenInfo.hpp"

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(fuzz::text(data + 1, size - 1));
  static const char* zones[] = {"UTC", "Europe/Amsterdam", "America/St_Johns", "Pacific/Chatham"};
  (void)parseRenderTime(text, 1'800'000'000.5, zones[data[0] % 4], double(data[0] % 5));
  (void)readPlainNumber(text);
  (void)readFacts(text);
  return 0;
}
