// Where the engine's process keeps its large blocks: in mappings of their own, handed back to the
// system when freed, so a long show's resident memory doesn't creep.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <initializer_list>

#include "EngineFixture.hpp"

namespace tarvel {
namespace {

using namespace enginetest;

size_t mappedBytes() {
  return mallinfo2().hblkhd;
}

// By default the C library raises its mapping threshold to the size of any such block that is
// freed: after one video picture goes, later pictures and preview read-backs come from the arenas,
// whose freed memory stays resident.
TEST(EngineMemoryTest, AfterAnEngineIsMadeLargeBlocksStayInMappingsOfTheirOwnWhenAPictureWasFreed) {
  {
    TempFolder folder;
    auto engine = DisplayEngine::make(engineOptions(folder), sharedGPU());
    settle(engine);
  }
  constexpr size_t kPicture = 1920 * 1080 * 4;
  char* volatile picture = static_cast<char*>(std::malloc(kPicture));
  ASSERT_NE(picture, nullptr);
  picture[0] = 1;
  std::free(picture);
  for (size_t bytes : {size_t(480 * 270 * 4), kPicture}) {
    SCOPED_TRACE(bytes);
    const size_t before = mappedBytes();
    char* volatile block = static_cast<char*>(std::malloc(bytes));
    ASSERT_NE(block, nullptr);
    block[0] = 1;
    EXPECT_GE(mappedBytes(), before + bytes);
    std::free(block);
    EXPECT_EQ(mappedBytes(), before);
  }
}

}  // namespace
}  // namespace tarvel
