#include "runtime/Allocator.hpp"

#include <malloc.h>

#include <string>

#include "runtime/Log.hpp"

namespace tarvel {

namespace {

bool setThreshold(const std::function<int(int, int)>& set) {
  // Setting the threshold also turns off glibc's raising of it.
  const int threshold = static_cast<int>(kOwnMappingBytes);
  return (set ? set(M_MMAP_THRESHOLD, threshold) : mallopt(M_MMAP_THRESHOLD, threshold)) == 1;
}

}  // namespace

bool keepLargeBlocksInOwnMappings() {
  return setThreshold({});
}

bool setAllocatorPolicy(const std::function<int(int, int)>& set) {
  // No C library allocator to set: nothing to tell either (a sanitizer's build is a developer's).
  if (kSanitizerAllocator && !set) return false;
  if (setThreshold(set)) return true;
  Logger::engine().error("The C library refused to map blocks of " + std::to_string(kOwnMappingBytes >> 10) +
                         " KiB and more on their own; resident memory may creep over a long show");
  return false;
}

void giveFreedMemoryBack() {
  if (!kSanitizerAllocator) malloc_trim(0);
}

}  // namespace tarvel
