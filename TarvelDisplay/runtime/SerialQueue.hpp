// A serial queue on one thread of its own: the stand-in for a serial dispatch queue.
//
// Work runs in the order it was posted. `sync` from the queue's own thread is a caught error
// (it would deadlock): it is reported through Logger::engine().fault and throws std::logic_error.
// The queue may be destroyed from any thread, its own included: the last owner being released
// on the queue's thread detaches the thread instead of joining itself. Pending work still runs
// before the thread ends.
//
// Every queue has a bound on the work waiting in it and a rule for what happens past it
// (QueueLimit), and counts what it dropped:
// - refuseNewest: the item posted past the bound is dropped; `async` answers false. For work where
//   a later item makes an earlier one moot and the poster can tell (wake-ups, previews).
// - dropOldest: the oldest waiting item is dropped to make room. For streams where only the
//   newest items matter.
// - keepAll: nothing is ever dropped. The bound is then the posters' rule, not the queue's: they
//   must keep the waiting work bounded themselves (one state-file write per file, one decode per
//   asset). Passing it is a fault in a poster; it is logged and counted in `overBound`, and the
//   work still runs. Queues whose work must not be lost (state-file writes, results that someone
//   waits for) use this rule.
// `sync` is never dropped under any rule: its caller waits for it, so each thread adds at most one.
// A caller whose waits are watched for signs of life (the quit) waits with a Heartbeat.
// A dropped item is destroyed on the posting thread, outside the queue's lock.
//
// Thread rules: every member is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "runtime/Heartbeat.hpp"

namespace tarvel {

enum class QueueOverflow { keepAll, refuseNewest, dropOldest };

struct QueueLimit {
  size_t maxPending = 1024;  // items waiting, the one running not counted
  QueueOverflow overflow = QueueOverflow::keepAll;
};

struct QueueCounts {
  uint64_t dropped = 0;    // items refused or dropped by the overflow rule
  uint64_t overBound = 0;  // keepAll: items queued while the bound was already reached
  size_t pending = 0;      // items waiting now
  size_t mostPending = 0;  // the most that ever waited at once
};

class SerialQueue {
 public:
  // Keeps all work, with the default bound as the posters' rule.
  explicit SerialQueue(std::string label);
  SerialQueue(std::string label, QueueLimit limit);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const;
  const QueueLimit& limit() const;

  // Whether the work was queued (false only when the overflow rule refused it).
  bool async(std::function<void()> work);
  void sync(const std::function<void()>& work);
  // As sync(work), telling `heartbeat` while it waits.
  void sync(const std::function<void()>& work, const Heartbeat& heartbeat);
  // Whether the calling thread is this queue's thread.
  bool isCurrent() const;

  QueueCounts counts() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tarvel
