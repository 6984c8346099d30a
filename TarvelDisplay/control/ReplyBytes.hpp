// What the control server holds of its replies to paired computers that the peer has not yet
// taken: each computer's bytes (PairedComputers says which computer a client counts for), and the
// bytes held for all of them together. A text many replies share (the facts) counts once for a
// computer however many of its replies send it, and once for all.
//
// The bound is there for memory, so only what would grow it is refused: while a computer holds past
// its share, or all of them together past theirs, a new large reply (a read whose reply would add
// at least ControlLimits::largeReplyBytes to what the computer, or all, hold) is answered 503 until
// replies go out (ControlLimits::replyBytesPerComputer and replyBytesTotal). A change, a reply of a
// few kilobytes and one that only sends a text already held always go out, and a computer with
// nothing held beside is answered whatever the size of its reply.
//
// Thread rules: its own lock; any thread.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tarvel {

class ReplyBytes {
 public:
  ReplyBytes(std::size_t perComputer, std::size_t total, std::size_t largeBytes)
      : perComputer_(perComputer), total_(total), large_(largeBytes) {}

  enum class Room { fits, computerFull, allFull };
  // A reply to `computer` of `own` bytes of its own and a shared `tail` (may be null), held until
  // release() with the same arguments (when it is wholly taken or dropped) unless it is refused:
  // only a `refusable` one (a read) is, when it is large and past a bound; fits otherwise. Checked
  // and held in one step, so replies at once never pass a bound together.
  Room hold(const std::string& computer, std::size_t own, const std::shared_ptr<const std::string>& tail,
            bool refusable);
  void release(const std::string& computer, std::size_t own, const std::shared_ptr<const std::string>& tail);

  std::size_t heldBytes() const;
  std::size_t heldBytes(const std::string& computer) const;

 private:
  // Shared texts held, each by how many replies. Held replies keep their text alive, so no other
  // text comes to sit at the same address meanwhile.
  using Texts = std::map<const std::string*, std::size_t>;
  struct Held {
    std::size_t bytes = 0;  // own bytes, and each shared text once
    Texts texts;
  };
  // The bytes a reply adds to `held`: its own, and its shared text when `held` has it not yet.
  static std::size_t adds(const Held& held, std::size_t own, const std::shared_ptr<const std::string>& tail);
  static void add(Held& held, std::size_t own, const std::shared_ptr<const std::string>& tail);
  static void remove(Held& held, std::size_t own, const std::shared_ptr<const std::string>& tail);

  const std::size_t perComputer_;
  const std::size_t total_;
  const std::size_t large_;
  mutable std::mutex lock_;
  std::map<std::string, Held> byComputer_;  // only computers holding some
  Held all_;
};

}  // namespace tarvel
