// What the control server holds of its replies to paired computers that the peer has not yet
// taken: each computer's bytes (by its token, whatever its addresses), and the bytes held for all
// of them together, where a text many replies share (the facts) counts once however many replies
// send it. A computer past its share, or any while all together are past theirs, is answered 503
// until replies go out (ControlLimits::replyBytesPerClient and replyBytesTotal); one with nothing
// held beside is answered whatever the size of its reply.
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
  ReplyBytes(std::size_t perClient, std::size_t total) : perClient_(perClient), total_(total) {}

  enum class Room { fits, clientFull, allFull };
  Room room(const std::string& client) const;

  // A reply to `client` of `own` bytes of its own and a shared `tail` (may be null), held until
  // release() with the same arguments: when it is wholly taken or dropped.
  void hold(const std::string& client, std::size_t own, const std::shared_ptr<const std::string>& tail);
  void release(const std::string& client, std::size_t own, const std::shared_ptr<const std::string>& tail);

  std::size_t heldBytes() const;
  std::size_t heldBytes(const std::string& client) const;

 private:
  const std::size_t perClient_;
  const std::size_t total_;
  mutable std::mutex lock_;
  std::map<std::string, std::size_t> byClient_;
  std::map<const std::string*, std::size_t> tails_;  // shared texts held: by how many replies
  std::size_t held_ = 0;                             // own bytes, and each shared text once
};

}  // namespace tarvel
