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

#include <cstdint>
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

// JSON files read from disk (state files, the command-line modes' inputs) are refused above this
// size without reading them: parsing takes several times a file's size in memory, and a huge file
// would otherwise end the program for want of it.
constexpr std::uintmax_t kJsonFileByteLimit = 16 * 1024 * 1024;

// The whole file; nothing when it is missing, cannot be read or is larger than `byteLimit`, with
// why not (one line) in `whyNot` when given.
std::optional<std::string> readFileText(const std::filesystem::path& path, std::string* whyNot = nullptr,
                                        std::uintmax_t byteLimit = kJsonFileByteLimit);

// The file's JSON; nothing when it is missing, cannot be read, is larger than kJsonFileByteLimit,
// is not JSON or nests deeper than kJsonDepthLimit, with why not in `whyNot` when given.
std::optional<Json> readStateFile(const std::filesystem::path& path, std::string* whyNot = nullptr);

}  // namespace tarvel
