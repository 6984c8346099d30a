// The live-input provider: which input each device kind gets, and the reasons shown when an
// input cannot capture.
#include <gtest/gtest.h>

#include "../render/GLFixture.hpp"
#include "media/LiveInput.hpp"

namespace tarvel {
namespace {

// It is not a NoSignalInput, so a cast to either type tells whether a support or the provider's
// fallback made the input.
class FakeInput final : public LiveInput {
 public:
  GPUTextureRef texture() override { return nullptr; }
  std::optional<std::string> detail() override { return "capturing"; }
  void stop() override {}
};

// Answers with a fixed load state and records how it was used: how often the state was read, which
// inputs were asked for, and the clock that came with the last request.
class FakeDeckLink final : public DeckLinkInputs {
 public:
  explicit FakeDeckLink(Loaded state) : state(std::move(state)) {}
  Loaded loaded() override {
    ++reads;
    return state;
  }
  std::shared_ptr<LiveInput> makeInput(const ScreenInput& input, GPU&, std::function<double()> uptime) override {
    made.push_back(input.id);
    clock = std::move(uptime);
    return std::make_shared<FakeInput>();
  }
  Loaded state;
  int reads = 0;
  std::vector<std::string> made;
  std::function<double()> clock;
};

// There is no load state to ask for here. A missing runtime shows in the input that makeInput
// returns, so the test hands in that answer.
class FakeNDI final : public NDIInputs {
 public:
  explicit FakeNDI(std::shared_ptr<LiveInput> answer) : answer(std::move(answer)) {}
  std::shared_ptr<LiveInput> makeInput(const ScreenInput& input, GPU&, const CountPicture&) override {
    made.push_back(input.id);
    return answer;
  }
  std::shared_ptr<LiveInput> answer;
  std::vector<std::string> made;
};

// The name is the id, so a failed check shows which input it was.
ScreenInput input(std::string id, ScreenDevice::Kind kind) {
  ScreenInput in;
  in.id = std::move(id);
  in.name = in.id;
  in.device.kind = kind;
  return in;
}

std::optional<std::string> detailOf(LiveInput& live) {
  return live.detail();
}

using Loaded = DeckLinkInputs::Loaded;

class LiveInputTest : public gltest::GLTest {};

// makeInput must return an input even when nothing can capture, so that its detail() can say why.
// For DeckLink the reason follows the load state: the driver's own words are passed on for
// noDriver, while ready with a false last field gives a general text.
TEST_F(LiveInputTest, InputsThatCannotCaptureCarryTheirReason) {
  struct Case {
    const char* name;
    ScreenDevice::Kind kind;
    std::shared_ptr<DeckLinkInputs> deckLink;
    std::shared_ptr<NDIInputs> ndi;
    std::string detail;
  };
  const Case cases[] = {
      {"display", ScreenDevice::Kind::display, nullptr, nullptr, "Not a capture device"},
      {"preview", ScreenDevice::Kind::preview, nullptr, nullptr, "Not a capture device"},
      {"SDI in a build without DeckLink", ScreenDevice::Kind::deckLink, nullptr, nullptr,
       "DeckLink support isn’t in this build"},
      {"SDI with support not built", ScreenDevice::Kind::deckLink,
       std::make_shared<FakeDeckLink>(Loaded{Loaded::Status::notBuilt, "", false}), nullptr,
       "DeckLink support isn’t in this build"},
      {"SDI without the driver", ScreenDevice::Kind::deckLink,
       std::make_shared<FakeDeckLink>(Loaded{Loaded::Status::noDriver, "Desktop Video isn’t installed.", false}),
       nullptr, "Desktop Video isn’t installed."},
      {"SDI ready without a driver", ScreenDevice::Kind::deckLink,
       std::make_shared<FakeDeckLink>(Loaded{Loaded::Status::ready, "12.4", false}), nullptr,
       "DeckLink isn’t available"},
      {"NDI in a build without NDI", ScreenDevice::Kind::ndi, nullptr, nullptr, "NDI® isn’t available"},
      {"NDI without its runtime", ScreenDevice::Kind::ndi, nullptr,
       std::make_shared<FakeNDI>(std::make_shared<NoSignalInput>("The NDI runtime couldn’t be loaded.")),
       "The NDI runtime couldn’t be loaded."},
  };
  for (const Case& c : cases) {
    StandardLiveInputs provider(c.ndi, c.deckLink);
    auto live = provider.makeInput(input("in", c.kind), gpu(), {});
    ASSERT_TRUE(live) << c.name;
    // The cast pins the kind of input as well as the text, since a capturing input could also have
    // a null texture and a detail.
    EXPECT_TRUE(std::dynamic_pointer_cast<NoSignalInput>(live)) << c.name;
    EXPECT_EQ(live->texture(), nullptr) << c.name;
    EXPECT_EQ(detailOf(*live), c.detail) << c.name;
  }
}

TEST_F(LiveInputTest, LoadedSupportsMakeTheirOwnInputs) {
  auto deckLink = std::make_shared<FakeDeckLink>(Loaded{Loaded::Status::ready, "12.4", true});
  auto ndi = std::make_shared<FakeNDI>(std::make_shared<FakeInput>());
  // The fixed clock lets the test recognise it again on the other side.
  StandardLiveInputs provider(ndi, deckLink, [] { return 42.0; });

  auto sdi = provider.makeInput(input("sdi", ScreenDevice::Kind::deckLink), gpu(), {});
  auto net = provider.makeInput(input("net", ScreenDevice::Kind::ndi), gpu(), {});
  EXPECT_TRUE(std::dynamic_pointer_cast<FakeInput>(sdi));
  EXPECT_TRUE(std::dynamic_pointer_cast<FakeInput>(net));
  EXPECT_EQ(deckLink->made, std::vector<std::string>{"sdi"});
  EXPECT_EQ(ndi->made, std::vector<std::string>{"net"});
  // Calling an empty std::function throws, so the test stops here if no clock was passed on.
  ASSERT_TRUE(deckLink->clock);
  EXPECT_EQ(deckLink->clock(), 42.0);

  // A display input never asks the supports.
  provider.makeInput(input("screen", ScreenDevice::Kind::display), gpu(), {});
  // The one read is from the SDI input above. A second would mean that the display input had asked
  // as well.
  EXPECT_EQ(deckLink->reads, 1);
  EXPECT_EQ(ndi->made.size(), 1u);
}

}  // namespace
}  // namespace tarvel
