#include "control/DoorPenalties.hpp"

#include <algorithm>
#include <cmath>

namespace tarvel {

DoorPenalties::DoorPenalties(const ControlLimits& limits)
    : strikes_(std::max<std::size_t>(1, limits.doorStrikes)),
      refusalSeconds_(limits.doorRefusalSeconds),
      refusalMaxSeconds_(limits.doorRefusalMaxSeconds),
      forgetSeconds_(limits.doorForgetSeconds),
      kept_(limits.doorAddressesKept) {}

bool DoorPenalties::refused(const std::string& peer, double now) {
  auto found = records_.find(peer);
  return found != records_.end() && found->second.refusals > 0 && now < found->second.refusedUntil;
}

std::optional<double> DoorPenalties::struck(const std::string& peer, double now) {
  forgetStale(now);
  if (kept_ == 0) return std::nullopt;
  auto found = records_.find(peer);
  if (found == records_.end()) {
    if (records_.size() >= kept_) {
      records_.erase(byStaleness_.begin()->second);
      byStaleness_.erase(byStaleness_.begin());
    }
    found = records_.emplace(peer, Record{}).first;
    byStaleness_.emplace(now, peer);
    found->second.staleFrom = now;
  }
  Record& record = found->second;
  std::optional<double> refusal;
  if (++record.strikes >= strikes_) {
    record.strikes = 0;
    refusal = std::min(refusalMaxSeconds_, refusalSeconds_ * std::ldexp(1.0, std::min(record.refusals, 62)));
    ++record.refusals;
    record.refusedUntil = now + *refusal;
  }
  setStaleFrom(peer, record, std::max(now, record.refusals > 0 ? record.refusedUntil : now));
  return refusal;
}

void DoorPenalties::cleared(const std::string& peer) {
  auto found = records_.find(peer);
  if (found == records_.end()) return;
  byStaleness_.erase({found->second.staleFrom, peer});
  records_.erase(found);
}

void DoorPenalties::forgetStale(double now) {
  while (!byStaleness_.empty() && now - byStaleness_.begin()->first >= forgetSeconds_) {
    records_.erase(byStaleness_.begin()->second);
    byStaleness_.erase(byStaleness_.begin());
  }
}

void DoorPenalties::setStaleFrom(const std::string& peer, Record& record, double at) {
  byStaleness_.erase({record.staleFrom, peer});
  record.staleFrom = at;
  byStaleness_.emplace(at, peer);
}

}  // namespace tarvel
