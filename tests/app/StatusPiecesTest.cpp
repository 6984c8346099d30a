// The status window's pieces: the labelled row, the two output toggles on the dark palette, the
// wrapped label's kept measures, and rows whose words stay apart and on one line.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <functional>

#include "StatusWindowFixture.hpp"

namespace tarvel {
namespace {

using namespace statustest;

class StatusPiecesTest : public StatusWindowTest {};

TEST_F(StatusPiecesTest, LabelledRowWrapsItsLabelAndCutsItsValue) {
  InfoRow row("A label far longer than its column of one hundred and thirty");
  row.setValue("A value far too long to stand on one line next to its label in this narrow row");
  grabbed(&row, 400);
  auto labels = row.findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 2);
  EXPECT_EQ(labels[0]->width(), 130);
  EXPECT_GT(labels[0]->height(), 2 * labels[0]->fontMetrics().height() - 2);  // wrapped
  EXPECT_TRUE(labels[1]->text().endsWith(QChar(0x2026))) << labels[1]->text().toStdString();
  EXPECT_LE(labels[1]->fontMetrics().horizontalAdvance(labels[1]->text()), labels[1]->width());
  EXPECT_EQ(row.value().toStdString(),
            "A value far too long to stand on one line next to its label in this narrow row");
}

// Both toggles show their state plainly on the window's dark background: the switch's track in the
// accent colour when on and the line colour when off, the check box outlined well apart from the
// background with a mark only when on.
TEST_F(StatusPiecesTest, TogglesShowTheirStateOnTheDarkPalette) {
  auto view = makeView();
  auto* show = view->findChild<QAbstractButton*>("showOutputs");
  auto* windows = view->findChild<QCheckBox*>("inWindows");
  ASSERT_TRUE(show && windows);
  ASSERT_TRUE(qobject_cast<SwitchToggle*>(show)) << "a switch, not a check box";
  EXPECT_EQ(show->accessibleName().toStdString(), "Show outputs");
  QStyleOptionButton option;
  option.initFrom(windows);
  const QRect indicator = windows->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, windows);
  ASSERT_FALSE(indicator.isEmpty());

  StatusState state;
  for (bool on : {false, true}) {
    state.showOutputs = state.inWindows = on;
    view->setState(state);
    QCoreApplication::processEvents();
    const QImage image = view->grab().toImage();
    const QRect track = qobject_cast<SwitchToggle*>(show)->trackRect().translated(show->mapTo(view.get(), QPoint()));
    EXPECT_EQ(hasColor(image, track, Palette::accent), on) << on;
    EXPECT_EQ(hasColor(image, track, Palette::line), !on) << on;
    EXPECT_TRUE(hasColor(image, track, Palette::ink)) << "the knob, " << on;
    const QRect box = indicator.translated(windows->mapTo(view.get(), QPoint(0, 0)));
    EXPECT_TRUE(standsApart(image, box, Palette::window, 60)) << "the box's outline, " << on;
    EXPECT_EQ(hasColorNear(image, box, Palette::accent, 48), on) << "the mark, " << on;
    // Nothing but the box and the words is painted: around them the window shows through.
    EXPECT_EQ(image.pixelColor(windows->mapTo(view.get(), QPoint(0, 0))), Palette::window);
  }
}

// A wrapped label's kept and shared measures follow its text, font, alignment, width limit and
// margins: it answers as a plain label does, and labels of other fonts or texts don't take its answers.
TEST_F(StatusPiecesTest, AWrappedLabelAnswersAsAPlainOne) {
  const std::function<void(QLabel&)> steps[] = {
      [](QLabel& l) { l.setText(QStringLiteral("Short")); },
      [](QLabel& l) { l.setText(QStringLiteral("A sentence long enough to wrap onto a few lines at a narrow width")); },
      [](QLabel& l) { l.setAlignment(Qt::AlignHCenter); },
      [](QLabel& l) { l.setMaximumWidth(150); },
      [](QLabel& l) { l.setFont(uiFont(TextSize::code)); },
      [](QLabel& l) { l.setContentsMargins(0, 10, 0, 10); },
      [](QLabel& l) { l.setText(QStringLiteral("Short")); },
  };
  for (double pixels : {TextSize::body, TextSize::small}) {
    WrappedLabel wrapped;
    QLabel plain;
    plain.setWordWrap(true);
    for (QLabel* label : {static_cast<QLabel*>(&wrapped), &plain}) label->setFont(uiFont(pixels));
    int step = 0;
    for (const auto& change : steps) {
      SCOPED_TRACE("font " + std::to_string(pixels) + ", step " + std::to_string(step++));
      change(wrapped);
      change(plain);
      EXPECT_EQ(wrapped.sizeHint(), plain.sizeHint());
      EXPECT_EQ(wrapped.minimumSizeHint(), plain.minimumSizeHint());
      for (int width : {40, 120, 400, 120}) EXPECT_EQ(wrapped.heightForWidth(width), plain.heightForWidth(width));
    }
  }
}

// A DeckLink device's name and model stand apart; the sound card's row labels stay on one line, in
// the window at its default width and in the snapshot's 720-wide card.
TEST_F(StatusPiecesTest, RowsKeepTheirWordsApartAndOnOneLine) {
  auto view = makeView({true, false, ""});
  StatusState state;
  DeckLinkDeviceList decklink;
  decklink.status = "ready";
  DeckLinkDeviceList::Device device;
  device.name = "DeckLink Duo 2 (1)";
  device.model = "DeckLink Duo 2";
  device.ports = {1};
  decklink.devices = {device};
  state.deckLinkDevices = decklink;
  state.sound = DisplaySound{};
  view->setState(state);
  QCoreApplication::processEvents();
  QLabel* name = labelWith(view.get(), "DeckLink Duo 2 (1)");
  QLabel* model = labelWith(view.get(), "DeckLink Duo 2");
  ASSERT_TRUE(name && model);
  EXPECT_GE(model->x() - (name->x() + name->width()), 6);
  EXPECT_LE(name->fontMetrics().horizontalAdvance(name->text()), name->width());

  SoundCard snapshot([](const DisplaySoundChange&) {});
  snapshot.set(DisplaySound{}, {});
  grabbed(&snapshot, 720);
  for (QWidget* card : {static_cast<QWidget*>(view->findChild<SoundCard*>()), static_cast<QWidget*>(&snapshot)})
    for (const char* text : {"Goes to", "Level", "Later than the picture"}) {
      QLabel* label = labelWith(card, text);
      ASSERT_TRUE(label) << text;
      EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width()) << text;
      EXPECT_LT(label->height(), 2 * label->fontMetrics().lineSpacing()) << text;
    }
}

}  // namespace
}  // namespace tarvel
