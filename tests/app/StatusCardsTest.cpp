// The status window's cards: grabs of the output, message and sound cards for their texts and the
// pixels that matter, and the sound card's controls under the pointer and the wheel.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <functional>
#include <optional>
#include <tuple>

#include "StatusWindowFixture.hpp"

namespace tarvel {
namespace {

using namespace statustest;

class StatusCardsTest : public StatusWindowTest {};

TEST_F(StatusCardsTest, OutputCardGrab) {
  OutputCard card;
  ScreenOutput output;
  output.id = "stage";
  output.name = "Stage left";
  output.device = {ScreenDevice::Kind::display, std::string("Stage left"), std::nullopt};
  output.size = {1920, 1080};
  QImage red(16, 9, QImage::Format_ARGB32_Premultiplied);
  red.fill(QColor(255, 0, 0));
  card.set(output, DisplayHealth::Output{"stage", DisplayHealth::Output::State::running, std::nullopt, 59.7}, red);
  QImage image = grabbed(&card, 600);
  EXPECT_TRUE(shows(&card, "Stage left"));
  EXPECT_TRUE(shows(&card, "Display \u201cStage left\u201d \u00b7 1920\u00d71080 \u00b7 60 fps \u00b7 sending 60"));
  // The picture: 220 × 124 at the card's padding, filled by the preview.
  auto* picture = card.findChild<OutputPicture*>();
  EXPECT_EQ(picture->size(), QSize(220, 124));
  QPoint corner = picture->mapTo(&card, QPoint(0, 0));
  EXPECT_EQ(corner, QPoint(12, 12));
  EXPECT_EQ(image.pixelColor(corner + QPoint(110, 62)), QColor(255, 0, 0));
  // The pill in the ok colour.
  auto* pill = card.findChild<StatusPill*>();
  EXPECT_EQ(pill->text().toStdString(), "Running");
  EXPECT_TRUE(hasColor(image, QRect(pill->mapTo(&card, QPoint(0, 0)), pill->size()), Palette::ok));

  // No preview: black with "No frame yet"; a missing output's pill in the warning colour; the detail shows.
  output.size = {1080, 1920};
  card.set(output,
           DisplayHealth::Output{"stage", DisplayHealth::Output::State::missing, std::string("Not connected"), 60.0},
           std::nullopt);
  image = grabbed(&card, 600);
  EXPECT_EQ(picture->size(), QSize(220, 391));
  EXPECT_EQ(image.pixelColor(picture->mapTo(&card, QPoint(20, 20))), QColor(0, 0, 0));
  EXPECT_TRUE(hasColor(image, QRect(picture->mapTo(&card, QPoint(0, 0)), picture->size()), Palette::muted));
  EXPECT_TRUE(shows(&card, "Not connected"));
  EXPECT_TRUE(shows(&card, "Display \u201cStage left\u201d \u00b7 1080\u00d71920 \u00b7 60 fps"));
  EXPECT_TRUE(hasColor(image, QRect(pill->mapTo(&card, QPoint(0, 0)), pill->size()), Palette::warning));
  EXPECT_FALSE(hasColor(image, QRect(pill->mapTo(&card, QPoint(0, 0)), pill->size()), Palette::ok));
}

TEST_F(StatusCardsTest, MessageAndSoundCardGrabs) {
  int cleared = 0;
  MessageCard message([&] { ++cleared; });
  ScreenMessage up{"m", "Wrap up after this chorus", "Booth", 0, ScreenMessage::Clears::atNextItem, std::nullopt};
  message.set(up, std::string("Confidence monitor has no place for messages in its layout."));
  QImage image = grabbed(&message, 720);
  EXPECT_TRUE(shows(&message, "On stage"));
  EXPECT_TRUE(shows(&message, "Wrap up after this chorus"));
  EXPECT_FALSE(shows(&message, "m"));
  QLabel* note = labelWith(&message, "Confidence monitor has no place for messages in its layout.");
  ASSERT_TRUE(note && note->isVisibleTo(&message));
  EXPECT_TRUE(hasColor(image, QRect(note->mapTo(&message, QPoint(0, 0)), note->size()), Palette::warning));
  // The card's own fill behind the text.
  EXPECT_EQ(image.pixelColor(message.width() / 2, 4), Palette::card);
  message.clearButton()->click();
  EXPECT_EQ(cleared, 1);
  message.set(up, std::nullopt);
  EXPECT_FALSE(note->isVisibleTo(&message));

  std::vector<DisplaySoundChange> changes;
  SoundCard sound([&](const DisplaySoundChange& c) { changes.push_back(c); });
  DisplaySound report;
  report.state = DisplaySound::State::missing;
  report.output = "WING USB";
  report.detail = "\u201cWING USB\u201d isn\u2019t on Tarvel Display\u2019s computer now.";
  report.offset = 1000;
  report.outputs = {{"2", "Mac mini Speakers", true}};
  ScreenVideoState video;
  video.play = "a";
  video.phase = ScreenVideoState::Phase::playing;
  video.position = 42;
  video.duration = 130;
  video.silent = report.detail;
  video.problem = "The file doesn\u2019t play.";
  sound.set(report, {video});
  image = grabbed(&sound, 720);
  EXPECT_TRUE(shows(&sound, "1000 ms"));
  EXPECT_EQ(sound.delaySlider()->value(), 500);
  EXPECT_EQ(sound.picker()->currentText().toStdString(), "WING USB (not here)");
  auto* pill = sound.findChild<StatusPill*>();
  EXPECT_EQ(pill->text().toStdString(), "Not here");
  EXPECT_TRUE(hasColor(image, QRect(pill->mapTo(&sound, QPoint(0, 0)), pill->size()), Palette::warning));
  QLabel* detail = labelWith(&sound, *report.detail);
  ASSERT_TRUE(detail);
  EXPECT_TRUE(hasColor(image, QRect(detail->mapTo(&sound, QPoint(0, 0)), detail->size()), Palette::warning));
  QLabel* line = labelWith(&sound, "A video: playing 0:42 of 2:10. The file doesn\u2019t play.");
  ASSERT_TRUE(line);
  EXPECT_TRUE(hasColor(image, QRect(line->mapTo(&sound, QPoint(0, 0)), line->size()), Palette::alert));
  // A ready report's detail is muted, and an empty video list shows no rows.
  report.state = DisplaySound::State::ready;
  sound.set(report, {});
  image = grabbed(&sound, 720);
  EXPECT_FALSE(hasColor(image, QRect(detail->mapTo(&sound, QPoint(0, 0)), detail->size()), Palette::warning));
  EXPECT_FALSE(line = labelWith(&sound, "A video: playing 0:42 of 2:10. The file doesn\u2019t play."));
  EXPECT_TRUE(changes.empty());
}

// A wheel over the level and delay sliders or the output picker leaves the sound alone and goes on
// to the scrolling window, until the operator clicks into that control: focus alone (a tab) is not
// enough.
TEST_F(StatusCardsTest, TheWheelScrollsTheWindowUntilAControlIsClicked) {
  auto view = makeView();
  StatusState state;
  state.sound = wingSound(-30);
  view->setState(state);
  view->activateWindow();
  ASSERT_TRUE(qttest::runEventsUntil([&] { return view->isActiveWindow(); }));
  auto* card = view->findChild<SoundCard*>();
  ASSERT_TRUE(card);
  const std::vector<QWidget*> controls{card->levelSlider(), card->delaySlider(), card->picker()};
  auto values = [&] {
    return std::tuple(card->levelSlider()->value(), card->delaySlider()->value(), card->picker()->currentIndex());
  };
  const auto before = values();
  for (QWidget* control : controls) {
    EXPECT_NE(control->focusPolicy() & Qt::WheelFocus, Qt::WheelFocus) << "a wheel never gives it focus";
    EXPECT_FALSE(turnWheel(control)) << control->metaObject()->className();
  }
  EXPECT_EQ(values(), before);
  EXPECT_TRUE(calls.sound.empty());

  for (QWidget* control : controls) {
    control->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(control->hasFocus());
    EXPECT_FALSE(turnWheel(control)) << control->metaObject()->className();
  }
  EXPECT_EQ(values(), before);
  EXPECT_TRUE(calls.sound.empty());

  // A slider clicked, with the pointer still on it: the wheel is the slider's.
  const auto sliders = std::make_tuple(card->levelSlider()->value(), card->delaySlider()->value());
  for (QSlider* slider : {card->levelSlider(), card->delaySlider()}) {
    // At the left end of the track: a click off the handle moves the slider one step there.
    click(slider, QPointF(2, slider->height() / 2.0));
    ASSERT_TRUE(slider->hasFocus());
    const int clicked = slider->value();
    EXPECT_TRUE(turnWheel(slider));
    EXPECT_NE(slider->value(), clicked);
  }
  EXPECT_NE(std::make_tuple(card->levelSlider()->value(), card->delaySlider()->value()), sliders);
  EXPECT_EQ(calls.sound.size(), 4u);
  // A click on the picker opens its list, which the pointer goes into: the wheel stays the window's.
  click(card->picker());
  card->picker()->hidePopup();
  EXPECT_FALSE(turnWheel(card->picker()));
  EXPECT_EQ(std::get<2>(values()), std::get<2>(before));
}

// A click on the Level groove, on either side of the handle and however far from it, moves the
// level by one decibel towards the pointer, as an arrow key does; a press on the handle alone
// moves nothing, and a drag still takes the handle anywhere.
TEST_F(StatusCardsTest, AClickOnTheLevelGrooveMovesOneStep) {
  auto view = makeView();
  StatusState state;
  state.sound = wingSound(-9);
  view->setState(state);
  view->show();
  auto* card = view->findChild<SoundCard*>();
  ASSERT_TRUE(card);
  QSlider* level = card->levelSlider();
  auto handle = [&] {
    QStyleOptionSlider o;
    o.initFrom(level);
    o.orientation = level->orientation();
    o.minimum = level->minimum();
    o.maximum = level->maximum();
    o.sliderPosition = o.sliderValue = level->value();
    return level->style()->subControlRect(QStyle::CC_Slider, &o, QStyle::SC_SliderHandle, level);
  };
  const double middle = level->height() / 2.0;
  struct Case {
    const char* where;
    std::function<QPointF()> at;
    std::optional<double> sent;
  };
  const Case cases[] = {
      {"left end", [&] { return QPointF(2, middle); }, -10},
      {"just left of the handle", [&] { return QPointF(handle().left() - 3, middle); }, -10},
      {"right end", [&] { return QPointF(level->width() - 2, middle); }, -8},
      {"on the handle", [&] { return QPointF(handle().center()); }, std::nullopt},
  };
  auto backToNine = [&] {
    // The card follows the engine's level only when the level it is told changes.
    for (double decibels : {-30.0, -9.0}) {
      state.sound->level = decibels;
      view->setState(state);
    }
    calls = {};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    backToNine();
    ASSERT_EQ(level->value(), -9);
    click(level, c.at());
    if (c.sent) {
      ASSERT_EQ(calls.sound.size(), 1u);
      EXPECT_EQ(calls.sound[0], (DisplaySoundChange{.level = *c.sent}));
    } else {
      EXPECT_TRUE(calls.sound.empty());
    }
  }

  // Dragged, the handle follows the pointer past one step.
  backToNine();
  const QPointF from = handle().center();
  const QPointF to(2, middle);
  QMouseEvent press(QEvent::MouseButtonPress, from, level->mapToGlobal(from), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(level, &press);
  QMouseEvent move(QEvent::MouseMove, to, level->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(level, &move);
  QMouseEvent release(QEvent::MouseButtonRelease, to, level->mapToGlobal(to), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(level, &release);
  ASSERT_FALSE(calls.sound.empty());
  EXPECT_EQ(calls.sound.back(), (DisplaySoundChange{.level = -60}));
}

// The Level slider used a while ago keeps its focus; the window scrolled later with the wheel, the
// slider passing under the pointer, scrolls on and leaves the level alone. The same for the picker
// and a slider whose focus went elsewhere.
TEST_F(StatusCardsTest, AControlUsedEarlierLeavesTheWheelToTheWindow) {
  auto view = makeView();
  view->resize(760, 260);
  StatusState state;
  state.sound = wingSound(-9);
  state.media = MediaSummary{};
  state.layout =
      layoutFrom(R"([{"id": "a", "device": {"kind": "display"}}, {"id": "b", "device": {"kind": "display"}}])");
  view->setState(state);
  view->activateWindow();
  ASSERT_TRUE(qttest::runEventsUntil([&] { return view->isActiveWindow(); }));
  auto* card = view->findChild<SoundCard*>();
  ASSERT_TRUE(card);
  QScrollBar* scroll = view->verticalScrollBar();
  ASSERT_GT(scroll->maximum(), 0) << "the window must scroll for this test";

  struct Case {
    const char* what;
    QWidget* control;
    bool focusElsewhere;  // else the pointer leaves
  };
  QSlider* level = card->levelSlider();
  const Case cases[] = {
      {"level, pointer left", level, false},
      {"picker, pointer left", card->picker(), false},
      {"level, focus elsewhere", level, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scroll->setValue(0);
    click(c.control, QPointF(2, c.control->height() / 2.0));
    card->picker()->hidePopup();
    ASSERT_TRUE(c.control->hasFocus());
    if (c.focusElsewhere) {
      card->delaySlider()->setFocus(Qt::TabFocusReason);
      c.control->setFocus(Qt::TabFocusReason);  // and back, by the keyboard
    } else {
      leave(c.control);
    }
    const size_t sent = calls.sound.size();
    const auto values = std::make_tuple(level->value(), card->delaySlider()->value(), card->picker()->currentIndex());
    for (int notch = 0; notch < 3; ++notch) turnWheel(c.control, -120, true);
    EXPECT_EQ(std::make_tuple(level->value(), card->delaySlider()->value(), card->picker()->currentIndex()), values);
    EXPECT_EQ(calls.sound.size(), sent);
    EXPECT_GT(scroll->value(), 0) << "the window scrolled";
  }
}

}  // namespace
}  // namespace tarvel
