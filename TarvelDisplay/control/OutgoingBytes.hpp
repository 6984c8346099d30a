// What a connection writes. OutgoingBytes is one message: bytes of its own, then a tail that other
// messages may share (an event every listener gets, the facts every reader gets), held rather than
// copied; and how much of the two the socket has taken so far. OutgoingQueue is the connection's
// one ordered queue of them: a message takes its place when it is handed over, from whatever
// thread, so none can overtake one handed over before it (an event stream's first frame never goes
// before its 101, whichever thread published the event).
//
// Thread rules: OutgoingBytes is a plain value, the writing connection's. OutgoingQueue's lock
// guards its messages, who holds it and whether it closed; anyone adds, and only the one writer
// that holds the queue looks at, advances or takes the message at its front, which stays where it
// is meanwhile (adding never moves a message). Nothing is called with the lock held, so it may be
// taken under any other lock (a publisher's, with the event hub's held).
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvel {

struct OutgoingBytes {
  std::string own;
  std::shared_ptr<const std::string> tail;  // may be null: nothing after `own`
  std::size_t sent = 0;                     // of `own` then `tail`

  std::size_t size() const { return own.size() + (tail ? tail->size() : 0); }
  bool done() const { return sent >= size(); }

  // What is left to write, in order; either piece may be empty.
  std::array<std::string_view, 2> unsent() const {
    const std::string_view tailText = tail ? std::string_view(*tail) : std::string_view();
    if (sent < own.size()) return {std::string_view(own).substr(sent), tailText};
    return {tailText.substr(std::min(sent - own.size(), tailText.size())), std::string_view()};
  }
};

class OutgoingQueue {
 public:
  struct Message {
    OutgoingBytes bytes;
    std::function<void(bool written)> done;  // may be empty; the writer calls it, never under the lock
  };

  enum class Added {
    queued,        // behind the messages before it, for the writer that holds the queue
    writerNeeded,  // queued, and nobody held the queue: the caller now holds it and starts a writer
    closed,        // refused: `message` is left with the caller
  };
  // Any thread: takes `message` unless the queue closed.
  Added add(Message& message) {
    std::lock_guard hold(lock_);
    if (closed_) return Added::closed;
    messages_.push_back(std::move(message));
    if (held_) return Added::queued;
    held_ = true;
    return Added::writerNeeded;
  }

  // The writer: holds the queue when it is empty and nobody holds it, to write a message at once
  // outside it (what the socket doesn't take then goes back in with putFirst); false otherwise.
  bool holdEmpty() {
    std::lock_guard hold(lock_);
    if (closed_ || held_ || !messages_.empty()) return false;
    held_ = true;
    return true;
  }
  // The writer that holds the queue: a message that goes before everything queued.
  void putFirst(Message message) {
    std::lock_guard hold(lock_);
    messages_.push_front(std::move(message));
  }

  // The writer that holds the queue: the message to write now; none when nothing is queued, and
  // then the queue is nobody's (the next add needs a writer).
  OutgoingBytes* front() {
    std::lock_guard hold(lock_);
    if (messages_.empty()) {
      held_ = false;
      return nullptr;
    }
    return &messages_.front().bytes;
  }
  // The writer that holds the queue: `count` more bytes of the front message went. It leaves the
  // queue (for its `done`) when it went whole or `ending`; otherwise it stays for the rest.
  std::optional<Message> wrote(std::size_t count, bool ending) {
    std::lock_guard hold(lock_);
    Message& first = messages_.front();
    first.bytes.sent += count;
    if (!ending && !first.bytes.done()) return std::nullopt;
    std::optional<Message> out(std::move(first));
    messages_.pop_front();
    return out;
  }

  // Refuses every later add and hands back what is queued, for their `done`, but the front message
  // while `frontInFlight` (its write ends on its own).
  std::deque<Message> close(bool frontInFlight) {
    std::lock_guard hold(lock_);
    closed_ = true;
    std::deque<Message> out;
    while (messages_.size() > (frontInFlight ? 1u : 0u)) {
      out.push_front(std::move(messages_.back()));
      messages_.pop_back();
    }
    return out;
  }

 private:
  std::mutex lock_;
  std::deque<Message> messages_;
  bool held_ = false;  // a writer holds the queue: it writes, or is on its way to
  bool closed_ = false;
};

}  // namespace tarvel
