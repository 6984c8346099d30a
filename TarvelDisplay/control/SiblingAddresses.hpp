// The addresses a paired client's token came from lately, which have places at the control
// server's door that strangers can't take (ControlLimits::doorSibling*): the last `kept` of them,
// each until `seconds` after it was last heard with a token. Each address by itself, an IPv6 one
// too: a stranger of a sibling's /64 is a stranger.
//
// Times are seconds given by the caller, never read from a clock here, so tests drive them.
//
// Thread rules: plain state, no lock of its own; the server keeps it under its open lock.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace tarvel {

class SiblingAddresses {
 public:
  SiblingAddresses(std::size_t kept, double seconds) : kept_(kept), seconds_(seconds) {}

  // A paired client's token came from `peer` at `now` (a request, or the end of a connection that
  // carried one): it is kept from now, the stalest going past the bound.
  void heard(const std::string& peer, double now);
  // Whether `peer` is kept at `now`.
  bool known(const std::string& peer, double now) const;

  std::size_t size() const { return heardAt_.size(); }

 private:
  const std::size_t kept_;
  const double seconds_;
  std::map<std::string, double> heardAt_;
  std::set<std::pair<double, std::string>> byAge_;  // (heard at, peer) of every kept address
};

}  // namespace tarvel
