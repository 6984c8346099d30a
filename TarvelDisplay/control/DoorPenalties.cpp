#include "control/DoorPenalties.hpp"

#include <algorithm>
#include <asio/ip/address.hpp>
#include <cmath>

namespace tarvel {

DoorPenalties::DoorPenalties(const ControlLimits& limits)
    : strikes_(std::max<std::size_t>(1, limits.doorStrikes)),
      refusalSeconds_(limits.doorRefusalSeconds),
      refusalMaxSeconds_(limits.doorRefusalMaxSeconds),
      forgetSeconds_(limits.doorForgetSeconds),
      kept_(limits.doorAddressesKept) {}

std::string DoorPenalties::recordOf(const std::string& peer) {
  const std::size_t zone = peer.find('%');
  asio::error_code error;
  const asio::ip::address address = asio::ip::make_address(peer.substr(0, zone), error);
  if (error || !address.is_v6() || address.to_v6().is_v4_mapped()) return peer;
  asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64" + (zone == std::string::npos ? "" : peer.substr(zone));
}

bool DoorPenalties::refused(const std::string& peer, double now) {
  auto found = records_.find(recordOf(peer));
  return found != records_.end() && found->second.refusals > 0 && now < found->second.refusedUntil;
}

std::optional<double> DoorPenalties::struck(const std::string& address, double now) {
  const std::string peer = recordOf(address);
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

void DoorPenalties::cleared(const std::string& address) {
  const std::string peer = recordOf(address);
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
