// The fixture of the tests that play peers against the server's limits: a server made with the
// limits a test sets (restart() after setting them), connections from 127.0.0.x that stand for the
// show-network addresses a test maps them to, and waits for the server's deadlines and open
// connections to settle.
#pragma once

#include <map>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "control/ControlFixture.hpp"

namespace tarvel::controltest {

class PeerFixture : public ServerFixture {
 protected:
  ControlServer::Options serverOptions() override {
    ControlServer::Options options = ServerFixture::serverOptions();
    options.limits = limits;
    options.threads = threads;
    options.peerAddress = [this](std::string_view host) {
      // The listener is dual-stack: an IPv4 peer arrives mapped into IPv6.
      if (host.starts_with("::ffff:")) host.remove_prefix(7);
      auto found = addresses.find(std::string(host));
      return found == addresses.end() ? std::string(host) : found->second;
    };
    return options;
  }

  // The header line a sibling paired from this computer (as the client `id`) sends its token in.
  std::string bearerFromHere(const std::string& id = "mac-1") {
    return "Authorization: Bearer " + pairFromHere(id) + "\r\n";
  }

  void waitForDeadlines(const std::vector<double>& expected) {
    waitUntil([&] { return server->deadlinesForTesting() == expected; });
    ASSERT_EQ(server->deadlinesForTesting(), expected);
  }
  void waitForOpen(std::size_t count, std::source_location where = std::source_location::current()) {
    SCOPED_TRACE(testing::Message() << "waited for from line " << where.line());
    waitUntil([&] { return server->openConnections() == count; });
    ASSERT_EQ(server->openConnections(), count);
  }

  // A connection that sends nothing is taken at once, as the kernel hands one over once the
  // deferral has run out (ControlLimits::deferAcceptSeconds): the tests of the deferral set it.
  ControlLimits limits = [] {
    ControlLimits out;
    out.deferAcceptSeconds = 0;
    return out;
  }();
  int threads = 4;                               // the server's event loops
  std::map<std::string, std::string> addresses;  // 127.0.0.x: the address it stands for
};

}  // namespace tarvel::controltest
