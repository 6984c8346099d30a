// Upload names and content types: the hash check every media route makes on its name, and the
// stored extension for a content type.
#include <cstdlib>

#include "fuzz/FuzzSupport.hpp"
#include "media/MediaStore.hpp"

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::text(data, size);
  if (MediaStore::isHash(bytes)) {
    // A name that passes can only name a file in the store's own folder.
    if (bytes.find_first_not_of("0123456789abcdef") != std::string_view::npos) std::abort();
  }
  if (auto ext = MediaStore::fileExtension(std::string(bytes))) {
    if (ext->empty() || ext->find_first_of("/\\.") != std::string::npos) std::abort();
  }
  return 0;
}
