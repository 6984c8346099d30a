// The app tests' process holds SIGTERM and SIGINT from its start, as the application's run does:
// QuitSignals takes them through a signalfd, so no thread may take them itself. Held before any
// thread starts, and again after each test, since a QuitSignals that goes gives its thread the
// signals' default action (a test that started threads then would lend them that too).
#include <gtest/gtest.h>

#include "app/QuitSignals.hpp"

namespace tarvel {
namespace {

class HoldAgain final : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { QuitSignals::holdSignals(); }
};

const bool held = [] {
  QuitSignals::holdSignals();
  ::testing::UnitTest::GetInstance()->listeners().Append(new HoldAgain);
  return true;
}();

}  // namespace
}  // namespace tarvel
