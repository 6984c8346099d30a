/*
 * Both write() forms end up as a producer parked in the waiting map. Only the first one parked for
 * a name queues a task, and that task runs whichever producer is parked there when it starts.
 */
#include "engine/StateFiles.hpp"

#include <utility>

#include "model/Json.hpp"
#include "model/StateFile.hpp"
#include "runtime/Log.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {

StateFiles::StateFiles(std::filesystem::path folder, std::shared_ptr<SerialQueue> queue)
    : folder_(std::move(folder)), queue_(std::move(queue)) {}

void StateFiles::write(const std::string& name, Json value) {
  queueWrite(name, [value = std::move(value)] { return value; });
}

void StateFiles::write(const std::string& name, Producer produce) {
  queueWrite(name, std::move(produce));
}

void StateFiles::queueWrite(const std::string& name, Producer produce) {
  {
    std::lock_guard hold(lock_);
    auto [entry, added] = waiting_.insert_or_assign(name, std::move(produce));
    // The task queued for the earlier producer has not taken its entry yet and will pick up this
    // one, so a second task isn't needed.
    if (!added) {
      superseded_ += 1;
      return;
    }
  }
  queue_->async([self = shared_from_this(), name, file = folder_ / name] {
    Producer produce;
    {
      std::lock_guard hold(self->lock_);
      auto found = self->waiting_.find(name);
      if (found == self->waiting_.end()) return;
      produce = std::move(found->second);
      // Erased before the value is produced, so a write() arriving during the encoding or the file
      // write queues a task of its own.
      self->waiting_.erase(found);
    }
    writeNow(produce(), file);
  });
}

bool StateFiles::waiting(const std::string& name) {
  std::lock_guard hold(lock_);
  return waiting_.count(name) != 0;
}

int64_t StateFiles::superseded() {
  std::lock_guard hold(lock_);
  return superseded_;
}

void StateFiles::writeNow(const Json& value, const std::filesystem::path& file) {
  if (auto failure = tarvel::writeStateFile(file, value)) {
    Logger::engine().error("couldn't save " + file.filename().string() + ": " + *failure);
  }
}

}  // namespace tarvel
