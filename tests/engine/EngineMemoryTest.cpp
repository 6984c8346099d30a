// Where the engine's process keeps its large blocks: the program's policy puts them in mappings of
// their own, handed back to the system when freed, so a long show's resident memory doesn't creep;
// making an engine leaves that policy to the program.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <initializer_list>

#include "EngineFixture.hpp"
#include "runtime/Allocator.hpp"

namespace tarvel {
namespace {

using namespace enginetest;

size_t mappedBytes() {
  return mallinfo2().hblkhd;
}

// Allocates and frees `bytes`; true when the block had a mapping of its own.
bool mappedOnItsOwn(size_t bytes) {
  const size_t before = mappedBytes();
  char* volatile block = static_cast<char*>(std::malloc(bytes));
  if (!block) return false;
  block[0] = 1;
  const bool mapped = mappedBytes() >= before + bytes;
  std::free(block);
  EXPECT_EQ(mappedBytes(), before);
  return mapped;
}

// By default the C library raises its mapping threshold to the size of any such block that is
// freed: after one video picture goes, later pictures and preview read-backs come from the arenas,
// whose freed memory stays resident. Making an engine changes none of that; the program's policy
// does.
TEST(EngineMemoryTest, LargeBlocksStayInMappingsOfTheirOwnUnderTheProgramsPolicyNotTheEngines) {
  if (kSanitizerAllocator) {
    GTEST_SKIP() << "the sanitizer replaces the C library's allocator, whose policy and statistics this reads";
  }
  constexpr size_t kPicture = 1920 * 1080 * 4;
  constexpr size_t kPreview = 480 * 270 * 4;
  {
    TempFolder folder;
    auto engine = DisplayEngine::make(engineOptions(folder), sharedGPU());
    settle(engine);
  }
  mappedOnItsOwn(kPicture);  // raises the C library's own threshold past a preview, unless fixed
  EXPECT_FALSE(mappedOnItsOwn(kPreview)) << "the engine set the process's allocator policy";

  ASSERT_TRUE(setAllocatorPolicy());
  malloc_trim(0);  // a free top of the arena serves any size first, whatever the threshold
  for (size_t bytes : {kPreview, kPicture}) EXPECT_TRUE(mappedOnItsOwn(bytes)) << bytes;
}

// A C library that refuses the policy is told in the log, and the process goes on.
TEST(EngineMemoryTest, ARefusedPolicyIsLogged) {
  LogCapture logs;
  EXPECT_FALSE(setAllocatorPolicy([](int, int) { return 0; }));
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "Engine: The C library refused to map blocks of 256 KiB and more on their own; resident "
            "memory may creep over a long show");
}

}  // namespace
}  // namespace tarvel
