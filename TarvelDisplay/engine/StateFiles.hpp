// The engine's state files ("layout.json", "looks.json", "media.json", "messages.json") in one
// folder, written on the persist queue. Each file has at most one write waiting: a newer value for
// a file whose write has not started yet replaces the waiting one (the latest write of each file
// wins) and is counted as superseded, so a burst of changes costs one write per file.
//
// Thread rules: write() from any thread, cheap (no file is touched on the caller's thread); callers
// that need changes to land in order call it while holding the lock that orders those changes.
// `lock_` guards `waiting_` and `superseded_` only and is never held while a value is produced or a
// file is written. The persist queue writes the files (a queued write holds the object); its owner
// drains it with an empty sync.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "model/JsonFwd.hpp"

namespace tarvel {

class SerialQueue;

class StateFiles : public std::enable_shared_from_this<StateFiles> {
 public:
  // Produces a file's value when its write runs, so a value that is dear to encode is encoded once
  // per write instead of once per change. Runs on the persist queue, outside `lock_`.
  using Producer = std::function<Json()>;

  StateFiles(std::filesystem::path folder, std::shared_ptr<SerialQueue> queue);

  const std::filesystem::path& folder() const { return folder_; }
  SerialQueue& queue() { return *queue_; }

  void write(const std::string& name, Json value);
  void write(const std::string& name, Producer produce);
  // Whether a write of `name` is waiting to start.
  bool waiting(const std::string& name);
  // Writes replaced by a newer value of the same file before they started.
  int64_t superseded();

  // Writes one file now, on the calling thread; failures are logged.
  static void writeNow(const Json& value, const std::filesystem::path& file);

 private:
  void queueWrite(const std::string& name, Producer produce);

  const std::filesystem::path folder_;
  const std::shared_ptr<SerialQueue> queue_;
  std::mutex lock_;
  std::map<std::string, Producer> waiting_;
  int64_t superseded_ = 0;
};

}  // namespace tarvel
