// The budget of request bodies the control server buffers for computers other than this one: a
// body's bytes are reserved before one of them is kept, so many large bodies at once never outgrow
// the budget and one peer's slow bodies never keep the others' out. A peer here is who holds a
// share: a paired computer (PairedComputers: client ids first seen from one address are one) or a
// stranger's address; the caller names it. The numbers are ControlLimits'.
//
// The bounds are there for memory, which large bodies take, so only a large body (at least
// `largeBytes`) is refused past them; a smaller one (a change of a few kilobytes) is always reserved
// and counts like any other, so slow uploads never refuse a sibling's message or look.
//
// Thread rules: every member may be called from any connection's strand; `lock_` guards the counts.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace tarvel {

class BodyBudget {
 public:
  // At most `limit` bytes in all and `perPeer` held by one peer at once, past which bodies of
  // `largeBytes` or more are refused.
  BodyBudget(int64_t limit, int64_t perPeer, int64_t largeBytes)
      : limit_(limit), perPeer_(perPeer), large_(largeBytes) {}

  enum class Reserve { reserved, peerFull, allFull };
  Reserve reserve(const std::string& peer, int64_t bytes);
  void release(const std::string& peer, int64_t bytes);

 private:
  const int64_t limit_;
  const int64_t perPeer_;
  const int64_t large_;
  std::mutex lock_;
  int64_t used_ = 0;
  std::map<std::string, int64_t> byPeer_;  // only peers holding some
};

}  // namespace tarvel
