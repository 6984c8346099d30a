#include "runtime/Allocator.hpp"

#include <malloc.h>

namespace tarvel {

bool keepLargeBlocksInOwnMappings() {
  // Setting the threshold also turns off glibc's raising of it.
  return mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes)) == 1;
}

}  // namespace tarvel
