/*
 * Turns connections that end without a whole head into timed refusals, kept by address and by IPv6
 * /64. struck() drops stale records, counts the strike on the address and, when that address's
 * record is new, on its /64 too; refusedFor() reads both records and takes the later end. A record
 * sits in `records_` and once in `byStaleness_` under its current `staleFrom`, so the two must
 * change together. That order serves both forgetting by age and making room at the bound.
 */
#include "control/DoorPenalties.hpp"

#include <algorithm>
#include <asio/ip/address.hpp>
#include <cmath>

namespace tarvel {

namespace {

struct Network {
  std::string text;  // "fd00::/64", with the zone of a link-local address
  bool linkLocal = false;
};

// The IPv6 /64 of an address; nothing for any other peer.
std::optional<Network> sixtyFourOf(const std::string& peer) {
  if (peer.find(':') == std::string::npos) return std::nullopt;  // IPv4, at no cost on every accept
  const std::size_t zone = peer.find('%');
  asio::error_code error;
  const asio::ip::address address = asio::ip::make_address(peer.substr(0, zone), error);
  // Every IPv4-mapped address has zeros in its first 64 bits, so without this test they would all
  // fall into one network, "::/64".
  if (error || !address.is_v6() || address.to_v6().is_v4_mapped()) return std::nullopt;
  asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  // The address rebuilt from bytes carries no zone, so the zone is put back as text:
  // "fe80::1%eth0" gives "fe80::/64%eth0".
  return Network{asio::ip::address_v6(bytes).to_string() + "/64" + (zone == std::string::npos ? "" : peer.substr(zone)),
                 address.to_v6().is_link_local()};
}

}  // namespace

DoorPenalties::DoorPenalties(const ControlLimits& limits)
    : strikes_(std::max<std::size_t>(1, limits.doorStrikes)),
      networkShare_(limits.doorAddressesPerNetwork),
      refusalSeconds_(limits.doorRefusalSeconds),
      refusalMaxSeconds_(limits.doorRefusalMaxSeconds),
      forgetSeconds_(limits.doorForgetSeconds),
      kept_(limits.doorAddressesKept) {}

std::string DoorPenalties::networkOf(const std::string& peer) {
  std::optional<Network> network = sixtyFourOf(peer);
  return network ? std::move(network->text) : peer;
}

std::string DoorPenalties::countedNetworkOf(const std::string& peer) {
  // A link-local /64 is every host of the link, and no machine takes addresses there by the thousand.
  std::optional<Network> network = sixtyFourOf(peer);
  return network && !network->linkLocal ? std::move(network->text) : std::string{};
}

std::optional<double> DoorPenalties::refusedFor(const std::string& peer, double now) const {
  if (records_.empty()) return std::nullopt;
  // Starting from `now` makes a refusal that has ended, or ends exactly now, count as none.
  double until = now;
  auto refusedUntil = [&](const std::string& key) {
    auto found = records_.find(key);
    if (found != records_.end() && found->second.refusals > 0) until = std::max(until, found->second.refusedUntil);
  };
  refusedUntil(peer);
  if (const std::string network = countedNetworkOf(peer); !network.empty()) refusedUntil(network);
  return until > now ? std::optional<double>(until - now) : std::nullopt;
}

std::optional<DoorPenalties::Refusal> DoorPenalties::struck(const std::string& peer, double now) {
  forgetStale(now);
  // With no room for records, recordOf() would look for the stalest one in an empty set.
  if (kept_ == 0) return std::nullopt;
  bool made = false;
  std::optional<Refusal> refusal;
  if (const std::optional<double> seconds = strike(peer, recordOf(peer, now, made), strikes_, now))
    refusal = Refusal{peer, *seconds};
  // Its /64 counts the addresses that struck since its refusal, each once while it is remembered.
  const std::string network = made && networkShare_ > 0 ? countedNetworkOf(peer) : std::string{};
  if (!network.empty())
    if (const std::optional<double> seconds = strike(network, recordOf(network, now, made), networkShare_, now))
      refusal = Refusal{network, *seconds};
  return refusal;
}

void DoorPenalties::cleared(const std::string& peer) {
  auto found = records_.find(peer);
  if (found == records_.end()) return;
  byStaleness_.erase({found->second.staleFrom, peer});
  records_.erase(found);
}

DoorPenalties::Record& DoorPenalties::recordOf(const std::string& key, double now, bool& made) {
  auto found = records_.find(key);
  made = found == records_.end();
  if (!made) return found->second;
  if (records_.size() >= kept_) {
    records_.erase(byStaleness_.begin()->second);
    byStaleness_.erase(byStaleness_.begin());
  }
  found = records_.emplace(key, Record{}).first;
  byStaleness_.emplace(now, key);
  found->second.staleFrom = now;
  return found->second;
}

std::optional<double> DoorPenalties::strike(const std::string& key, Record& record, std::size_t bound, double now) {
  std::optional<double> refusal;
  if (++record.strikes >= bound) {
    record.strikes = 0;
    // With 10 seconds to start and a cap of 60, say, successive refusals last 10, 20, 40 and then
    // 60 seconds.
    refusal = std::min(refusalMaxSeconds_, refusalSeconds_ * std::ldexp(1.0, std::min(record.refusals, 62)));
    ++record.refusals;
    record.refusedUntil = now + *refusal;
  }
  // While a refusal runs this lies in the future, so forgetStale() counts the age from the
  // refusal's end, and recordOf() evicts records with no refusal running first.
  setStaleFrom(key, record, std::max(now, record.refusals > 0 ? record.refusedUntil : now));
  return refusal;
}

void DoorPenalties::forgetStale(double now) {
  while (!byStaleness_.empty() && now - byStaleness_.begin()->first >= forgetSeconds_) {
    records_.erase(byStaleness_.begin()->second);
    byStaleness_.erase(byStaleness_.begin());
  }
}

void DoorPenalties::setStaleFrom(const std::string& key, Record& record, double at) {
  // The old pair has to go while `record.staleFrom` still holds its value; were that changed
  // first, the erase would miss and leave a second entry for the key.
  byStaleness_.erase({record.staleFrom, key});
  record.staleFrom = at;
  byStaleness_.emplace(at, key);
}

}  // namespace tarvel
