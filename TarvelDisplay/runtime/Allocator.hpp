// How the process's C library allocator is set up for a show that runs for hours.
//
// By default glibc raises its mapping threshold to the size of any separately mapped block that is
// freed (up to 32 MiB): after the first video picture (8 MB at 1080p) is let go, pictures, preview
// read-backs and the decoders' packets all come from the per-thread arenas instead. Freed arena
// memory stays resident, and blocks of mixed sizes freed on one thread and made on another leave
// holes that new blocks don't fit, so resident memory creeps up in 1 MiB steps for minutes while
// what the process holds stays the same. A fixed threshold keeps every large block in a mapping
// of its own, handed back to the system as soon as it is freed; the small blocks that stay in the
// arenas are reused as they are. Large blocks made every frame would pay a fresh mapping each: the
// engine makes few (its pictures, read-back buffers and textures are kept and reused).
//
// Thread rules: safe from any thread at any time; calling it again changes nothing.
#pragma once

#include <cstddef>

namespace tarvel {

// Blocks of this many bytes or more are mapped on their own.
constexpr std::size_t kOwnMappingBytes = 256 * 1024;

// Fixes the allocator's mapping threshold at kOwnMappingBytes (the engine does this as it is made).
// False when the C library refused.
bool keepLargeBlocksInOwnMappings();

}  // namespace tarvel
