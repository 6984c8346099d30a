// State files: JSON written pretty-printed with sorted keys, atomically, and read back leniently.
//
// A write goes to a new temporary file in the same folder, is flushed to the disk, renamed over
// the old file and the folder entry flushed too, so a crash leaves either the old file or the new
// one, never a mix. A failure is returned as a sentence for the log, never reported as success;
// a value holding NaN or infinity is refused before anything touches the disk.
//
// Thread rules: none of its own. Two writers of the same path must be ordered by their caller
// (the later state must be written last); concurrent writes never corrupt the file, but the one
// renamed last wins.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "model/JsonFwd.hpp"

namespace tarvel {

// Writes bytes to path atomically; nothing on success, otherwise what went wrong. The folder must
// exist. `mode` is the new file's permissions before the process's umask.
std::optional<std::string> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                               unsigned mode = 0666);

// Writes value as pretty JSON with sorted keys; nothing on success, otherwise what went wrong.
std::optional<std::string> writeStateFile(const std::filesystem::path& path, const Json& value, unsigned mode = 0666);

// Removes from `folder` the temporary files of writes that a crash or a kill cut short: those of
// processes that no longer run. Answers how many went.
int removeLeftoverTemporaries(const std::filesystem::path& folder);

// The whole file; nothing when it is missing or cannot be read.
std::optional<std::string> readFileText(const std::filesystem::path& path);

// The file's JSON; nothing when it is missing, cannot be read or is not JSON.
std::optional<Json> readStateFile(const std::filesystem::path& path);

}  // namespace tarvel
