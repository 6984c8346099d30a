// What the fuzz targets share: the input as text, and a scratch file per process for the readers
// that take a path (state files, stills, videos).
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "model/Json.hpp"

namespace tarvel::fuzz {

inline std::string_view text(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder of this process's own under the temporary folder, made on first use.
inline const std::filesystem::path& scratchFolder() {
  static const std::filesystem::path folder = [] {
    auto path = std::filesystem::temp_directory_path() / ("tarvel-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

// Writes the bytes to a file of that name in the scratch folder and gives its path.
inline std::filesystem::path scratchFile(const std::string& name, std::string_view bytes) {
  auto path = scratchFolder() / name;
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
  return path;
}

// A decoded record goes back through its encoder and the compact writer, as a reply would.
template <class R>
void roundTrip(const std::optional<R>& record) {
  if (record) (void)dumpCompact(record->encode());
}

}  // namespace tarvel::fuzz
