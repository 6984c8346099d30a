// How the process's C library allocator is set up for a show that runs for hours.
//
// By default glibc raises its mapping threshold to the size of any separately mapped block that is
// freed (up to 32 MiB): after the first video picture (8 MB at 1080p) is let go, pictures, preview
// read-backs and the decoders' larger packets all come from the arenas instead. Freed arena memory
// stays resident and an arena grows when no freed hole fits, so over ten minutes of 1080p60 video
// resident memory rose in 1 MiB steps (+3 MiB) while the memory handed out stayed flat. With a fixed
// threshold every large block has a mapping of its own, handed back to the system when it is freed,
// and the arenas hold only small blocks, which they reuse as they are. The price is fresh pages for
// each large block made: the engine keeps and reuses its pictures, textures and read-backs (a
// preview is read into the memory of the one before it), so that is mainly FFmpeg's own (the H.264
// decoder makes its tables and picture pool again after the seek at each loop of a clip).
//
// The policy is the process's, so the program sets it once as it starts (main, and the benches that
// measure memory); no library sets it as a side effect of making one of its objects.
//
// Thread rules: safe from any thread at any time; calling it again changes nothing.
#pragma once

#include <cstddef>
#include <functional>

namespace tarvel {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARVEL_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARVEL_SANITIZER_ALLOCATOR 1
#endif
#endif

// True in a build whose sanitizer stands in for the C library's allocator (with policies and
// statistics of its own, which mallopt and mallinfo2 don't reach).
#ifdef TARVEL_SANITIZER_ALLOCATOR
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif

// Blocks of this many bytes or more are mapped on their own.
constexpr std::size_t kOwnMappingBytes = 256 * 1024;

// Fixes the allocator's mapping threshold at kOwnMappingBytes. False when the C library refused.
bool keepLargeBlocksInOwnMappings();

// Sets the process's policy (keepLargeBlocksInOwnMappings) and logs when the C library refuses it:
// the process then goes on with the library's own policy. `set` stands in for mallopt (tests).
// In a sanitizer's build there is no C library allocator to set: false, and nothing is logged.
bool setAllocatorPolicy(const std::function<int(int, int)>& set = {});

// Hands the arenas' free memory back to the system (after a large body or a listener's backlog
// was let go). In a sanitizer's build it does nothing: glibc's trim would walk arenas the
// sanitizer's allocator never set up, and AddressSanitizer stops on it.
void giveFreedMemoryBack();

}  // namespace tarvel
