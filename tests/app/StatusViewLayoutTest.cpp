// How the status window's column is laid out on an update: the scroll position kept, the column laid
// out as often for 400 cards as for 4, only changed texts measured again, and cards that stay put.
#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QComboBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <functional>
#include <map>

#include "StatusWindowFixture.hpp"

namespace tarvel {
namespace {

using namespace statustest;

class StatusViewLayoutTest : public StatusWindowTest {};

// Cards that come and go leave the scroll position where it was, and Clear on the message card
// hands its focus to the window, not to a control further down (which would scroll to it).
TEST_F(StatusViewLayoutTest, CardsThatComeAndGoKeepTheScrollPosition) {
  auto view = makeView();
  view->resize(760, 420);
  StatusState state;
  state.sound = DisplaySound{};
  state.media = MediaSummary{};
  state.layout =
      layoutFrom(R"([{"id": "a", "device": {"kind": "display"}}, {"id": "b", "device": {"kind": "display"}}])");
  state.messages.message = ScreenMessage{"m", "Wrap up", "Booth", now, ScreenMessage::Clears::byHand, std::nullopt};
  view->setState(state);
  view->activateWindow();
  ASSERT_TRUE(qttest::runEventsUntil([&] { return view->isActiveWindow(); }));
  QScrollBar* scroll = view->verticalScrollBar();
  ASSERT_EQ(scroll->value(), 0);

  QPushButton* clear = view->findChild<MessageCard*>()->clearButton();
  clear->setFocus(Qt::MouseFocusReason);
  ASSERT_TRUE(clear->hasFocus());
  clear->click();
  EXPECT_EQ(calls.clears, 1);
  state.messages.message.reset();
  view->setState(state);
  QCoreApplication::processEvents();
  EXPECT_EQ(scroll->value(), 0);
  QWidget* focused = QApplication::focusWidget();
  EXPECT_FALSE(qobject_cast<QSlider*>(focused) || qobject_cast<QComboBox*>(focused))
      << (focused ? focused->metaObject()->className() : "none");

  // Scrolled part way: a pairing code appearing above and going again moves nothing.
  scroll->setValue(scroll->maximum() / 2);
  const int at = scroll->value();
  ASSERT_GT(at, 0);
  state.code = StatusState::PairingCode{"482913", now + 60, std::nullopt};
  view->setState(state);
  QCoreApplication::processEvents();
  EXPECT_EQ(scroll->value(), at);
  state.code.reset();
  view->setState(state);
  QCoreApplication::processEvents();
  EXPECT_EQ(scroll->value(), at);
}

// Counts the passes of the layout it stands in: a box layout asks each of its items, once per pass,
// whether its height follows its width.
class LayoutPasses final : public QWidget {
 public:
  bool hasHeightForWidth() const override {
    ++count;
    return false;
  }
  QSize sizeHint() const override { return {0, 0}; }
  mutable int count = 0;
};

// A layout of many outputs and back costs work in proportion to the cards: the column is laid out as
// many times for 400 cards as for 4, not once per card that comes, goes or shows a line (which made a
// layout of 2,000 outputs N layouts of N cards, minutes of the window's thread). The cards end up
// stacked.
TEST_F(StatusViewLayoutTest, AnUpdateLaysTheColumnOutAsOftenWhateverTheNumberOfCards) {
  auto outputs = [](int count) {
    StatusState state;
    DisplayHealth health;
    for (int i = 0; i < count; ++i) {
      ScreenOutput output;
      output.id = output.name = "tiny-" + std::to_string(i);
      output.size = {8, 8};
      state.layout.outputs.push_back(output);
      // Each card shows a line under its pill: the budget's refusal.
      health.outputs.push_back({output.id, DisplayHealth::Output::State::failed, std::string("Past the budget"), {}});
    }
    state.health = health;
    return state;
  };
  std::map<int, int> passes;  // by the number of cards
  for (int cards : {4, 400}) {
    SCOPED_TRACE(std::to_string(cards) + " cards");
    auto view = makeView();
    auto* counter = new LayoutPasses;
    static_cast<QBoxLayout*>(view->widget()->layout())->insertWidget(0, counter);
    counter->show();
    QCoreApplication::processEvents();
    counter->count = 0;
    for (int count : {cards, 1, cards, 1, cards}) view->setState(outputs(count));
    QCoreApplication::processEvents();
    passes[cards] = counter->count;

    std::vector<OutputCard*> shown;
    for (int i = 0; i < cards; ++i) shown.push_back(view->findChild<OutputCard*>("output:tiny-" + QString::number(i)));
    ASSERT_EQ(std::count(shown.begin(), shown.end(), nullptr), 0);
    for (size_t i = 1; i < shown.size(); ++i)
      ASSERT_EQ(shown[i]->y(), shown[i - 1]->geometry().bottom() + 1 + 14) << "card " << i;
    EXPECT_TRUE(shows(shown.back(), "Past the budget"));
    EXPECT_GE(view->widget()->height(), shown.back()->mapTo(view->widget(), QPoint(0, shown.back()->height())).y());
  }
  EXPECT_LE(passes[400], passes[4] + 4) << "passes over the column: " << passes[4] << " for 4 cards";
}

// A refresh costs only what changed: with nothing changed no wrapped text is laid out again (a column
// of cards used to measure every card's texts twice per pass, 70 ms for 2,000 cards), and a card whose
// rate or state changes costs the same for 20 cards as for 400. A card that gains a line grows, and the
// cards under it move down by as much.
TEST_F(StatusViewLayoutTest, ARefreshMeasuresOnlyTheTextsThatChanged) {
  // Texts of their own for each count (labels of the same words share their measures).
  auto outputs = [](int count) {
    StatusState state;
    DisplayHealth health;
    for (int i = 0; i < count; ++i) {
      ScreenOutput output;
      output.id = output.name = "tiny-" + std::to_string(i);
      output.size = {1920, 540};  // a low picture: the texts decide the card's height
      state.layout.outputs.push_back(output);
      if (i < 2)
        health.outputs.push_back({output.id, DisplayHealth::Output::State::running, std::nullopt, count / 10.0});
      else
        health.outputs.push_back({output.id,
                                  DisplayHealth::Output::State::failed,
                                  "Past the pixel budget of this computer (" + std::to_string(count) + " outputs)",
                                  {}});
    }
    state.health = health;
    return state;
  };
  std::map<int, std::vector<std::uint64_t>> measured;  // by the number of cards: each step's measurements
  for (int cards : {20, 400}) {
    SCOPED_TRACE(std::to_string(cards) + " cards");
    auto view = makeView();
    StatusState state = outputs(cards);
    view->setState(state);
    QCoreApplication::processEvents();
    auto* first = view->findChild<OutputCard*>("output:tiny-0");
    auto* second = view->findChild<OutputCard*>("output:tiny-1");
    ASSERT_TRUE(first && second);
    const int height = first->height(), below = second->y();
    const std::string gone = "Gone (" + std::to_string(cards) + ")";

    const std::function<void(StatusState&)> steps[] = {
        [](StatusState&) {},
        [](StatusState& s) { *s.health->outputs[1].fps += 1; },
        [&](StatusState& s) {
          s.health->outputs[0] = {"tiny-0", DisplayHealth::Output::State::missing, gone, {}};
        },
    };
    for (const auto& change : steps) {
      const std::uint64_t before = WrappedLabel::measurements();
      change(state);
      view->setState(state);
      QCoreApplication::processEvents();
      measured[cards].push_back(WrappedLabel::measurements() - before);
    }
    EXPECT_GT(first->height(), height);
    EXPECT_EQ(second->y() - below, first->height() - height);
    EXPECT_TRUE(shows(first, gone));
  }
  // A changed label is measured for its two hints and its height at each width the column asks (up to
  // three): one summary, then a summary and a new line, whatever the number of cards.
  for (int cards : {20, 400}) {
    SCOPED_TRACE(std::to_string(cards) + " cards");
    EXPECT_EQ(measured[cards][0], 0u) << "nothing changed";
    EXPECT_LE(measured[cards][1], 5u) << "one summary changed";
    EXPECT_LE(measured[cards][2], 10u) << "a summary changed and a line came";
  }
}

// Nothing in the window moves unless what it shows above moves it: previews that arrive or go
// missing, a new sending rate, a line that comes and goes in the sound card under the outputs leave
// every output card where it was, right after the update (where a click then lands) and after Qt's
// events.
TEST_F(StatusViewLayoutTest, CardsStayPutWhileWhatIsUnderThemChanges) {
  auto view = makeView();
  StatusState state;
  DisplayHealth health;
  health.host = "Booth";
  health.looks = {{"lights", "Show"}, {"content", "Walk-in"}};
  health.outputs = {
      {"wall", DisplayHealth::Output::State::missing, std::string("No display called \u201cLED wall\u201d."), {}},
      {"stream", DisplayHealth::Output::State::running, std::nullopt, 30.0}};
  state.health = health;
  state.layout = layoutFrom(
      R"([{"id": "wall", "name": "LED wall", "device": {"kind": "display"}, "size": {"width": 1280, "height": 720}},
          {"id": "stream", "name": "Stream", "device": {"kind": "preview"}, "size": {"width": 640, "height": 360}}])");
  state.messages.message = ScreenMessage{"m", "Wrap up", "Booth", now, ScreenMessage::Clears::byHand, std::nullopt};
  state.sound = wingSound(-9);
  ScreenVideoState video;
  video.play = "p";
  video.phase = ScreenVideoState::Phase::playing;
  video.duration = 10;
  state.videos = {video};
  state.media = MediaSummary{};
  view->setState(state);
  QCoreApplication::processEvents();
  QScrollBar* scroll = view->verticalScrollBar();
  scroll->setValue(scroll->maximum() / 2);
  QCoreApplication::processEvents();

  QWidget* viewport = view->viewport();
  std::vector<QWidget*> cards;
  for (const char* id : {"output:wall", "output:stream"}) cards.push_back(view->findChild<OutputCard*>(id));
  cards.push_back(view->findChild<SoundCard*>());
  // Each card's top and height in the window; the sound card's own lines may grow it downwards.
  auto boxes = [&] {
    std::vector<std::pair<int, int>> seen;
    for (QWidget* card : cards) seen.emplace_back(boxIn(viewport, card).top(), card->height());
    seen.back().second = 0;
    return seen;
  };
  const auto still = boxes();

  QImage picture(16, 9, QImage::Format_ARGB32_Premultiplied);
  picture.fill(Qt::red);
  const std::function<void(StatusState&)> steps[] = {
      [&](StatusState& s) {
        s.previews = {{"wall", picture.copy()}, {"stream", picture.copy()}};
      },
      [&](StatusState& s) { s.previews.erase("wall"); },
      [&](StatusState& s) { s.health->outputs[1].fps = 59.2; },
      [&](StatusState& s) {
        s.videos[0].position = 1;
        s.videos[0].silent = "No sound output is chosen here, so this video plays without its sound for now";
      },
      [&](StatusState& s) { s.previews.clear(); },
      [&](StatusState& s) {
        s.videos[0].position = 2;
        s.videos[0].silent.reset();
      },
  };
  int step = 0;
  for (const auto& change : steps) {
    SCOPED_TRACE("step " + std::to_string(++step));
    change(state);
    view->setState(state);
    EXPECT_EQ(boxes(), still) << "right after the update";
    QCoreApplication::processEvents();
    EXPECT_EQ(boxes(), still) << "after Qt's events";
  }
}

// Counts the layout requests and paints a widget gets, and the paints of each label in a view.
class EventCounts final : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest) ++layouts;
    if (event->type() == QEvent::Paint) {
      ++paints;
      ++paintsOf[watched];
    }
    return false;
  }
  void reset() {
    layouts = paints = 0;
    paintsOf.clear();
  }
  int layouts = 0;
  int paints = 0;
  std::map<QObject*, int> paintsOf;
};

// New pictures and new values alone only repaint what shows them: the column is not laid out again,
// nor the window asked to lay it out, whichever pictures come or go, while an output's rate or the
// pairing countdown ticks in the room its text has. A value that needs other room (one more figure),
// and a card that comes or goes, lay the column out.
TEST_F(StatusViewLayoutTest, NewPicturesAndValuesRepaintWithoutLayingTheColumnOut) {
  auto view = makeView();
  StatusState state;
  DisplayHealth health;
  health.host = "Booth";
  health.outputs = {{"wall", DisplayHealth::Output::State::running, std::nullopt, 60.0},
                    {"stream", DisplayHealth::Output::State::running, std::nullopt, 30.0}};
  state.health = health;
  state.layout = layoutFrom(
      R"([{"id": "wall", "name": "LED wall", "device": {"kind": "preview"}, "size": {"width": 1280, "height": 720}},
          {"id": "stream", "name": "Stream", "device": {"kind": "preview"}, "size": {"width": 640, "height": 360}}])");
  state.sound = wingSound(-9);
  ControlPairing::Asker asker{"Stage Left laptop", "10.0.0.2"};
  asker.lastAskedAt = now - 9.5;
  state.code = StatusState::PairingCode{"482913", now + 59.5, std::nullopt, {asker}, 0};
  view->setState(state);
  // Nested layouts settle over a few rounds of posted layout requests.
  for (int round = 0; round < 8; ++round) QCoreApplication::processEvents();

  auto* wall = view->findChild<OutputCard*>("output:wall")->findChild<OutputPicture*>();
  auto* stream = view->findChild<OutputCard*>("output:stream")->findChild<OutputPicture*>();
  EventCounts column, window, wallPaints, streamPaints, labels;
  view->widget()->installEventFilter(&column);
  view->installEventFilter(&window);
  wall->installEventFilter(&wallPaints);
  stream->installEventFilter(&streamPaints);
  auto watchLabels = [&] {
    for (QLabel* label : view->findChildren<QLabel*>()) label->installEventFilter(&labels);
  };
  watchLabels();
  auto picture = [](QColor color) {
    QImage image(16, 9, QImage::Format_ARGB32_Premultiplied);
    image.fill(color);
    return image;
  };
  auto middle = [](QWidget* widget) {
    return widget->grab().toImage().pixelColor(widget->width() / 2, widget->height() / 2);
  };
  const std::string wallRate = "Preview only \u00b7 1280\u00d7720 \u00b7 60 fps \u00b7 sending ";
  const std::string countdown = "Type this code there. It runs out in ";

  const struct Case {
    const char* name;
    std::function<void(StatusState&)> change;
    double secondsLater;                   // on the countdown's clock, before the window's one-second tick
    std::vector<std::string> valuesShown;  // values that show after, on labels that were repainted
    bool laysOut;
    bool wallRepaints, streamRepaints;  // when the column isn't laid out (which may repaint what moved)
    QColor wallShows, streamShows;
  } cases[] = {
      {"both pictures come",
       [&](StatusState& s) {
         s.previews = {{"wall", picture(Qt::red)}, {"stream", picture(Qt::blue)}};
       },
       0,
       {},
       false,
       true,
       true,
       QColor(Qt::red),
       QColor(Qt::blue)},
      {"one picture is new",
       [&](StatusState& s) { s.previews["stream"] = picture(Qt::green); },
       0,
       {},
       false,
       false,
       true,
       QColor(Qt::red),
       QColor(Qt::green)},
      {"one picture goes",
       [&](StatusState& s) { s.previews.erase("wall"); },
       0,
       {},
       false,
       true,
       false,
       QColor(Qt::black),
       QColor(Qt::green)},
      {"a new rate",
       [&](StatusState& s) { s.health->outputs[0].fps = 58.6; },
       0,
       {wallRate + "59"},
       false,
       false,
       false,
       QColor(Qt::black),
       QColor(Qt::green)},
      {"a new picture and a new rate",
       [&](StatusState& s) {
         s.previews["wall"] = picture(Qt::yellow);
         s.health->outputs[0].fps = 57.0;
       },
       0,
       {wallRate + "57"},
       false,
       true,
       false,
       QColor(Qt::yellow),
       QColor(Qt::green)},
      {"the countdown's next second, and an asker's lapse",
       [](StatusState&) {},
       1,
       {countdown + "59 s.", "10 s ago"},
       false,
       false,
       false,
       QColor(Qt::yellow),
       QColor(Qt::green)},
      {"a rate with one more figure",
       [&](StatusState& s) { s.health->outputs[0].fps = 120.0; },
       0,
       {wallRate + "120"},
       true,
       false,
       false,
       QColor(Qt::yellow),
       QColor(Qt::green)},
      {"the countdown with one figure less",
       [](StatusState&) {},
       50,
       {countdown + "9 s."},
       true,
       false,
       false,
       QColor(Qt::yellow),
       QColor(Qt::green)},
      {"a card comes",
       [&](StatusState& s) {
         s.layout = layoutFrom(
             R"([{"id": "wall", "name": "LED wall", "device": {"kind": "preview"}, "size": {"width": 1280, "height": 720}},
                 {"id": "stream", "name": "Stream", "device": {"kind": "preview"}, "size": {"width": 640, "height": 360}},
                 {"id": "side", "name": "Side", "device": {"kind": "preview"}, "size": {"width": 640, "height": 360}}])");
       },
       0,
       {},
       true,
       false,
       false,
       QColor(Qt::yellow),
       QColor(Qt::green)},
      {"a card goes",
       [&](StatusState& s) { s.layout.outputs.pop_back(); },
       0,
       {},
       true,
       false,
       false,
       QColor(Qt::yellow),
       QColor(Qt::green)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (EventCounts* counts : {&column, &window, &wallPaints, &streamPaints, &labels}) counts->reset();
    c.change(state);
    view->setState(state);
    if (c.secondsLater > 0) {
      now += c.secondsLater;
      view->tick();
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(column.layouts + window.layouts > 0, c.laysOut) << column.layouts << " + " << window.layouts;
    if (!c.laysOut) {
      EXPECT_EQ(wallPaints.paints > 0, c.wallRepaints);
      EXPECT_EQ(streamPaints.paints > 0, c.streamRepaints);
    }
    EXPECT_EQ(middle(wall), c.wallShows);
    EXPECT_EQ(middle(stream), c.streamShows);
    for (const std::string& shown : c.valuesShown) {
      QLabel* value = labelWith(view.get(), shown);
      ASSERT_TRUE(value) << shown;
      EXPECT_GT(labels.paintsOf[value], 0) << shown;
    }
    watchLabels();  // and the labels of a card that came
  }
}

}  // namespace
}  // namespace tarvel
