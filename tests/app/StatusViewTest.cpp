// The status window and its cards under Qt's offscreen platform: which places show under which
// state, that a refresh never sends a change back nor rebuilds an unchanged list, grabs of the
// cards for their texts and the pixels that matter, and the buttons reaching the controller's
// engine.
#include <QtTest/qtestspontaneevent.h>
#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionSlider>
#include <QWheelEvent>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <tuple>

#include "AppFixture.hpp"
#include "QtFixture.hpp"
#include "app/AppController.hpp"
#include "app/StatusView.hpp"
#include "control/ControlPairing.hpp"
#include "fixtures/LogCapture.hpp"
#include "model/Json.hpp"
#include "ndi/NDISupport.hpp"

namespace tarvel {
namespace {

using qttest::Platform;

// Every label text under `widget` that is shown, in order.
std::vector<std::string> shownTexts(QWidget* widget) {
  std::vector<std::string> texts;
  for (QLabel* label : widget->findChildren<QLabel*>())
    if (label->isVisibleTo(widget) && !label->text().isEmpty()) texts.push_back(label->text().toStdString());
  return texts;
}

bool shows(QWidget* widget, const std::string& text) {
  auto texts = shownTexts(widget);
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

QLabel* labelWith(QWidget* widget, const std::string& text) {
  for (QLabel* label : widget->findChildren<QLabel*>())
    if (label->text().toStdString() == text) return label;
  return nullptr;
}

// Whether some pixel of `image` inside `box` is within `tolerance` per channel of `color`.
bool hasColorNear(const QImage& image, const QRect& box, const QColor& color, int tolerance) {
  for (int y = std::max(0, box.top()); y <= std::min(image.height() - 1, box.bottom()); ++y)
    for (int x = std::max(0, box.left()); x <= std::min(image.width() - 1, box.right()); ++x) {
      QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - color.red()) <= tolerance && std::abs(c.green() - color.green()) <= tolerance &&
          std::abs(c.blue() - color.blue()) <= tolerance)
        return true;
    }
  return false;
}

// Whether some pixel of `image` inside `box` is within 8 per channel of `color`.
bool hasColor(const QImage& image, const QRect& box, const QColor& color) {
  return hasColorNear(image, box, color, 8);
}

// Whether some pixel inside `box` stands at least `contrast` apart from `color` on some channel.
bool standsApart(const QImage& image, const QRect& box, const QColor& color, int contrast) {
  for (int y = std::max(0, box.top()); y <= std::min(image.height() - 1, box.bottom()); ++y)
    for (int x = std::max(0, box.left()); x <= std::min(image.width() - 1, box.right()); ++x) {
      QColor c = image.pixelColor(x, y);
      if (std::max({std::abs(c.red() - color.red()), std::abs(c.green() - color.green()),
                    std::abs(c.blue() - color.blue())}) >= contrast)
        return true;
    }
  return false;
}

// `widget`'s box in `top`'s coordinates.
QRect boxIn(QWidget* top, QWidget* widget) {
  return QRect(widget->mapTo(top, QPoint(0, 0)), widget->size());
}

// A mouse wheel turned one notch over the middle of `widget`; whether the widget took it (an event it
// leaves goes on to its parents, up to the scrolling window). Qt hands a wheel on to the parents only
// when it comes from the platform: `fromPlatform` makes it such an event, so the window can scroll.
bool turnWheel(QWidget* widget, int notch = 120, bool fromPlatform = false) {
  QPointF at(widget->width() / 2.0, widget->height() / 2.0);
  QWheelEvent wheel(at, widget->mapToGlobal(at), QPoint(), QPoint(0, notch), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  if (fromPlatform) {
    // sendEvent() would mark it as not from the platform again.
    QSpontaneKeyEvent::setSpontaneous(&wheel);
    qApp->notify(widget, &wheel);
  } else {
    QApplication::sendEvent(widget, &wheel);
  }
  return wheel.isAccepted();
}

// A click of the left button at `at` in `widget` (the middle when not given), as the pointer gives it.
void click(QWidget* widget, std::optional<QPointF> at = std::nullopt) {
  const QPointF point = at.value_or(QPointF(widget->width() / 2.0, widget->height() / 2.0));
  // Qt gives focus on a click only for events from the platform; a sent one gets it here, as a real
  // click would.
  if (widget->focusPolicy() & Qt::ClickFocus) widget->setFocus(Qt::MouseFocusReason);
  QMouseEvent press(QEvent::MouseButtonPress, point, widget->mapToGlobal(point), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(widget, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, point, widget->mapToGlobal(point), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(widget, &release);
}

// The pointer leaves `widget`.
void leave(QWidget* widget) {
  QEvent leaving(QEvent::Leave);
  QApplication::sendEvent(widget, &leaving);
}

// Sound through "WING USB" (one of two outputs) at `levelDecibels`, 100 ms later than the picture.
DisplaySound wingSound(double levelDecibels) {
  DisplaySound sound;
  sound.outputs = {{"1", "WING USB", false}, {"2", "Speakers", true}};
  sound.output = "WING USB";
  sound.level = levelDecibels;
  sound.offset = 100;
  return sound;
}

QImage grabbed(QWidget* widget, int width) {
  widget->setFixedWidth(width);
  widget->adjustSize();
  widget->show();
  QCoreApplication::processEvents();
  return widget->grab().toImage();
}

ScreenLayout layoutFrom(const std::string& outputs, const std::string& inputs = "[]") {
  auto json = parseJson(R"({"version": 1, "revision": 1, "canvases": [], "inputs": )" + inputs + R"(, "outputs": )" +
                        outputs + "}");
  auto layout = json ? ScreenLayout::decode(*json) : std::nullopt;
  EXPECT_TRUE(layout);
  return layout.value_or(ScreenLayout{});
}

struct Calls {
  std::vector<bool> showOutputs, inWindows;
  int clears = 0, prunes = 0, looks = 0, resumes = 0;
  std::vector<DisplaySoundChange> sound;
  std::vector<std::string> forgotten;

  StatusView::Actions actions() {
    StatusView::Actions a;
    a.setShowOutputs = [this](bool on) { showOutputs.push_back(on); };
    a.setInWindows = [this](bool on) { inWindows.push_back(on); };
    a.clearMessage = [this] { ++clears; };
    a.changeSound = [this](const DisplaySoundChange& c) { sound.push_back(c); };
    a.pruneNow = [this] { ++prunes; };
    a.lookForSources = [this] { ++looks; };
    a.forget = [this](const std::string& id) { forgotten.push_back(id); };
    a.resumePairing = [this] { ++resumes; };
    return a;
  }
  bool none() const {
    return showOutputs.empty() && inWindows.empty() && !clears && !prunes && !looks && !resumes && sound.empty() &&
           forgotten.empty();
  }
};

class StatusViewTest : public ::testing::Test {
 protected:
  void SetUp() override { TARVEL_NEED_QT(Platform::offscreen); }

  std::unique_ptr<StatusView> makeView(StatusView::Build build = {}) {
    auto view = std::make_unique<StatusView>(build, calls.actions(), [this] { return now; });
    view->resize(760, 720);
    view->show();
    return view;
  }

  bool visible(StatusView& view, const char* place) {
    QWidget* widget = view.place(place);
    return widget && widget->isVisibleTo(&view);
  }

  Calls calls;
  double now = 1'000'000;
};

TEST_F(StatusViewTest, PlacesShowUnderTheirConditions) {
  auto view = makeView();
  const char* optional[] = {"pairing",  "startError", "message", "sound",   "media",
                            "deckLink", "ndi",        "paired",  "ndiNote", "outputs"};
  for (const char* place : optional) EXPECT_FALSE(visible(*view, place)) << place;
  EXPECT_TRUE(visible(*view, "looks"));
  EXPECT_TRUE(visible(*view, "noLayout"));

  StatusState state;
  state.code = StatusState::PairingCode{"482913", now + 9.2, std::string("Stage Left")};
  state.startError = "OpenGL 4.5 isn\u2019t available.";
  state.messages.message = ScreenMessage{"m", "Wrap up", "Booth", now, ScreenMessage::Clears::byHand, std::nullopt};
  state.sound = DisplaySound{};
  state.media = MediaSummary{};
  state.clients = {{"a", "Stage Left"}};
  state.layout = layoutFrom(R"([{"id": "sdi", "device": {"kind": "deckLink", "name": "Duo 2", "port": 1}}])");
  view->setState(state);
  for (const char* place : {"pairing", "startError", "message", "sound", "media", "deckLink", "paired", "outputs"})
    EXPECT_TRUE(visible(*view, place)) << place;
  EXPECT_FALSE(visible(*view, "noLayout"));
  EXPECT_FALSE(visible(*view, "ndi"));
  EXPECT_FALSE(visible(*view, "ndiNote"));
  EXPECT_TRUE(shows(view->place("pairing"), "482 913"));
  EXPECT_TRUE(shows(view->place("pairing"), "Stage Left wants to pair"));
  EXPECT_TRUE(shows(view->place("pairing"), "Type this code there. It runs out in 10 s."));
  EXPECT_TRUE(shows(view->place("startError"), "OpenGL 4.5 isn\u2019t available."));
  EXPECT_TRUE(shows(view->place("deckLink"), "Reading\u2026"));

  // An NDI input shows the note in a build without NDI; the DeckLink section goes with its output.
  state.layout = layoutFrom("[]", R"j([{"id": "cam", "device": {"kind": "ndi", "name": "CAM (1)"}}])j");
  state.code.reset();
  state.clients.clear();
  view->setState(state);
  EXPECT_TRUE(visible(*view, "ndiNote"));
  EXPECT_FALSE(visible(*view, "deckLink"));
  EXPECT_FALSE(visible(*view, "pairing"));
  EXPECT_FALSE(visible(*view, "paired"));
  EXPECT_TRUE(visible(*view, "noLayout"));
  // Pairing paused (or the paired list not saved) shows in the pairing place without a code.
  state.pairingNote = "Pairing from other computers is paused for 9 minutes: too many wrong codes were typed.";
  view->setState(state);
  EXPECT_TRUE(visible(*view, "pairing"));
  EXPECT_TRUE(shows(view->place("pairing"), *state.pairingNote));
  EXPECT_FALSE(shows(view->place("pairing"), "Type this code there. It runs out in 10 s."));
  state.pairingNote.reset();
  view->setState(state);
  EXPECT_FALSE(visible(*view, "pairing"));

  // A build with both shows the DeckLink and NDI places whatever the layout holds.
  auto built = makeView({true, true, "https://ndi.video/tools/"});
  EXPECT_TRUE(visible(*built, "deckLink"));
  EXPECT_TRUE(visible(*built, "ndi"));
  EXPECT_TRUE(visible(*built, "ndiNote"));
  EXPECT_EQ(static_cast<QLabel*>(built->place("ndiNote"))->text().toStdString(),
            "NDI\u00ae is a registered trademark of Vizrt NDI AB.");
  // Before the first NDI report only the header shows.
  EXPECT_EQ(shownTexts(built->place("ndi")),
            (std::vector<std::string>{"NDI\u00ae sources", "<a href=\"https://ndi.video/tools/\">ndi.video</a>"}));
  EXPECT_TRUE(calls.none());
}

TEST_F(StatusViewTest, HeaderLooksAndCountdown) {
  auto view = makeView();
  StatusState state;
  state.listening = "Starting\u2026";
  view->setState(state);
  EXPECT_TRUE(shows(view.get(), "Starting\u2026"));
  EXPECT_TRUE(shows(view->place("looks"), "Nothing yet"));
  EXPECT_TRUE(shows(view->place("looks"), "No app has claimed it"));

  DisplayHealth health;
  health.host = "Booth";
  health.looks = {{"lights", "Worship"}, {"content", ""}};
  health.owner = DisplayClaim{ScreenSource::content, "Studio-Mac"};
  state.health = health;
  state.listening = "Listening on port 51771";
  view->setState(state);
  EXPECT_TRUE(shows(view.get(), "Booth \u00b7 Listening on port 51771"));
  auto* rows = view->place("looks");
  auto values = rows->findChildren<InfoRow*>();
  ASSERT_EQ(values.size(), 3);
  EXPECT_EQ(values[0]->value().toStdString(), "Worship");
  EXPECT_EQ(values[1]->value().toStdString(), "A look with no name");
  EXPECT_EQ(values[2]->value().toStdString(), "Tarvel Content on Studio-Mac");

  state.code = StatusState::PairingCode{"12345", now + 3, std::nullopt};
  view->setState(state);
  EXPECT_TRUE(shows(view->place("pairing"), "12345"));
  EXPECT_TRUE(shows(view->place("pairing"), "Pairing"));
  now += 1.5;
  view->tick();
  EXPECT_TRUE(shows(view->place("pairing"), "Type this code there. It runs out in 2 s."));
  now += 10;
  view->tick();
  EXPECT_TRUE(shows(view->place("pairing"), "Type this code there. It runs out in 0 s."));
}

// Any computer may call itself by a sibling's name, so the card lists who asked for the code with
// their addresses, the latest first, and how many more; while pairing is paused it offers to resume.
TEST_F(StatusViewTest, ThePairingCardSaysWhoAskedAndOffersToResume) {
  auto view = makeView();
  StatusState state;
  using Asker = ControlPairing::Asker;
  state.code =
      StatusState::PairingCode{"482913",
                               now + 60,
                               std::string("Stage Left laptop"),
                               {{"Stage Left laptop", "10.0.0.9"}, {"Booth", ""}, {"Stage Left laptop", "fd00::2"}},
                               2};
  view->setState(state);
  QWidget* card = view->place("pairing");
  ASSERT_TRUE(visible(*view, "pairing"));
  for (const char* line : {"Asked for by", "Stage Left laptop \u00b7 10.0.0.9", "Booth \u00b7 this computer",
                           "Stage Left laptop \u00b7 fd00::2", "and 2 more computers"})
    EXPECT_TRUE(shows(card, line)) << line;
  auto* resume = card->findChild<QPushButton*>("resumePairing");
  ASSERT_TRUE(resume);
  EXPECT_FALSE(resume->isVisibleTo(view.get()));

  // A new code asked for by one computer lists that one alone.
  state.code = StatusState::PairingCode{"100200", now + 120, std::string("Booth"), {Asker{"Booth", ""}}, 0};
  view->setState(state);
  EXPECT_TRUE(shows(card, "Booth \u00b7 this computer"));
  EXPECT_FALSE(shows(card, "Stage Left laptop \u00b7 10.0.0.9"));
  EXPECT_FALSE(shows(card, "and 2 more computers"));

  // Paused without a code: the note and the button, which calls its action.
  state.code.reset();
  state.pairingNote = "Pairing from other computers is paused for 9 minutes: too many wrong codes were typed.";
  state.pairingPaused = true;
  view->setState(state);
  ASSERT_TRUE(visible(*view, "pairing"));
  EXPECT_FALSE(shows(card, "Booth \u00b7 this computer"));
  ASSERT_TRUE(resume->isVisibleTo(view.get()));
  EXPECT_EQ(resume->text().toStdString(), "Resume pairing");
  resume->click();
  EXPECT_EQ(calls.resumes, 1);
  state.pairingNote.reset();
  state.pairingPaused = false;
  view->setState(state);
  EXPECT_FALSE(visible(*view, "pairing"));
}

// The button bound to the controller: strangers on three addresses pause pairing with wrong codes;
// the card says since when and who, and Resume pairing lets others pair at once, which is logged.
TEST_F(StatusViewTest, ResumePairingEndsThePause) {
  fixtures::LogCapture log;
  apptest::AppFolders folders;
  AppController app(apptest::controllerSetup());
  ASSERT_TRUE(app.engine());
  StatusView view({}, statusActions(app), [] { return 0.0; });
  bindStatusView(view, app);
  ControlPairing& pairing = *app.pairing();
  const double now = app.engine()->options().clock->now();
  ASSERT_EQ(pairing.requestCode("Booth", now, {"", true}).kind, ControlPairing::RequestOutcome::Kind::showing);
  const ControlLimits limits;
  for (int wrong = 0; wrong < limits.pairingWrongFromAll; ++wrong)
    ASSERT_EQ(pairing.pair("000000", "x", "X", now, {"10.0.0." + std::to_string(10 + wrong % 3), false}).kind,
              ControlPairing::PairOutcome::Kind::wrongCode);
  app.refresh();
  QWidget* card = view.place("pairing");
  ASSERT_TRUE(card->isVisibleTo(&view));
  EXPECT_TRUE(app.pairingPaused());
  EXPECT_NE(app.pairingNote().value_or("").find("30 wrong codes from 3 addresses: 10.0.0.10, 10.0.0.11, 10.0.0.12."),
            std::string::npos)
      << app.pairingNote().value_or("");
  EXPECT_TRUE(shows(card, *app.pairingNote()));
  auto* resume = card->findChild<QPushButton*>("resumePairing");
  ASSERT_TRUE(resume && resume->isVisibleTo(&view));

  resume->click();
  EXPECT_FALSE(pairing.standing(now).paused);
  EXPECT_EQ(log.count("pairing resumed by hand after 30 wrong pairing codes from 3 addresses"), 1);
  EXPECT_FALSE(app.pairingPaused());
  EXPECT_FALSE(resume->isVisibleTo(&view));
  EXPECT_EQ(pairing.requestCode("New", now, {"10.0.1.1", false}).kind, ControlPairing::RequestOutcome::Kind::showing);
}

TEST_F(StatusViewTest, ARefreshSendsNothingBackAndKeepsWhatTheUserHolds) {
  auto view = makeView();
  StatusState state;
  DisplaySound sound;
  sound.state = DisplaySound::State::ready;
  sound.outputs = {{"1", "WING USB", false}, {"2", "Speakers", true}};
  sound.output = "WING USB";
  sound.level = -6;
  sound.offset = 85;
  state.sound = sound;
  state.clients = {{"a", "Stage Left"}, {"b", "Stage Left"}};
  state.layout = layoutFrom(R"([{"id": "stage", "device": {"kind": "display", "name": "Stage"}}])");
  state.showOutputs = false;
  state.inWindows = true;
  view->setState(state);
  for (double level : {-12.0, -30.0, -60.0}) {
    state.sound->level = level;
    state.sound->offset = -level;
    state.showOutputs = !state.showOutputs;
    view->setState(state);
  }
  EXPECT_TRUE(calls.none());

  auto* card = view->findChild<SoundCard*>();
  ASSERT_TRUE(card);
  EXPECT_EQ(card->levelSlider()->value(), -60);
  EXPECT_EQ(card->picker()->currentText().toStdString(), "WING USB");
  // A slider held by the user stays where the user holds it.
  card->levelSlider()->setSliderDown(true);
  state.sound->level = -3;
  view->setState(state);
  EXPECT_EQ(card->levelSlider()->value(), -60);
  card->levelSlider()->setSliderDown(false);
  emit card->levelSlider()->sliderReleased();
  EXPECT_EQ(card->levelSlider()->value(), -3);
  EXPECT_TRUE(calls.none());

  // The user's own moves leave as one change each.
  card->delaySlider()->setValue(123);
  card->levelSlider()->setValue(-20);
  card->picker()->setCurrentIndex(2);
  emit card->picker()->activated(2);
  ASSERT_EQ(calls.sound.size(), 3u);
  EXPECT_EQ(calls.sound[0], (DisplaySoundChange{.offset = 125}));
  EXPECT_EQ(calls.sound[1], (DisplaySoundChange{.level = -20}));
  EXPECT_EQ(calls.sound[2], (DisplaySoundChange{.output = std::string("Speakers")}));

  // Lists that did not change keep their rows (and the user's focus in them).
  QWidget* client = view->findChild<QWidget*>("client:b");
  QWidget* output = view->findChild<QWidget*>("output:stage");
  ASSERT_TRUE(client && output);
  state.health = DisplayHealth{};
  state.health->outputs = {{"stage", DisplayHealth::Output::State::running, std::nullopt, 60.0}};
  view->setState(state);
  EXPECT_EQ(view->findChild<QWidget*>("client:b"), client);
  EXPECT_EQ(view->findChild<QWidget*>("output:stage"), output);

  // The toggles ask for the value and then show the controller's value until it changes.
  for (const char* name : {"showOutputs", "inWindows"}) {
    auto* toggle = view->findChild<QAbstractButton*>(name);
    ASSERT_TRUE(toggle) << name;
    bool shown = toggle->isChecked();
    toggle->click();
    EXPECT_EQ(toggle->isChecked(), shown) << name;
  }
  EXPECT_EQ(calls.showOutputs, std::vector<bool>{!state.showOutputs});
  EXPECT_EQ(calls.inWindows, std::vector<bool>{!state.inWindows});

  // Forget goes by the row's id, not the name.
  for (QPushButton* button : client->findChildren<QPushButton*>()) button->click();
  EXPECT_EQ(calls.forgotten, std::vector<std::string>{"b"});
  state.clients = {{"a", "Stage Left"}};
  view->setState(state);
  EXPECT_FALSE(view->findChild<QWidget*>("client:b"));
}

TEST_F(StatusViewTest, NeighbourSections) {
  auto view = makeView({true, true, "https://ndi.video/tools/"});
  StatusState state;
  MediaSummary media;
  media.files = 3;
  media.bytes = 12'400'000;
  media.graceHours = 48;
  media.autoPrune = true;
  state.media = media;
  NDISourceList ndi;
  ndi.status = "ready";
  ndi.runtime = "6.1.1, from NDI_RUNTIME_DIR_V6";
  ndi.sources = {{"STUDIO (Cam 1)", "STUDIO", "Cam 1", false}, {"BOOTH (Wall)", "BOOTH", "Wall", true}};
  state.ndiSources = ndi;
  DeckLinkDeviceList decklink;
  decklink.status = "ready";
  decklink.driver = "14.2";
  decklink.detail = "No DeckLink found";
  state.deckLinkDevices = decklink;
  view->setState(state);

  QWidget* mediaCard = view->place("media");
  EXPECT_TRUE(shows(mediaCard, "Files nothing has named for 2 days go, checked every hour."));
  auto rows = mediaCard->findChildren<InfoRow*>();
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0]->value().toStdString(), "3 files \u00b7 12.4 MB");
  EXPECT_EQ(rows[1]->value().toStdString(), "Not yet");
  QPushButton* prune = mediaCard->findChild<QPushButton*>();
  EXPECT_EQ(prune->toolTip().toStdString(), "Removes files nothing has named for 2 days.");
  prune->click();
  EXPECT_EQ(calls.prunes, 1);
  state.pruning = true;
  view->setState(state);
  EXPECT_EQ(prune->text().toStdString(), "Pruning\u2026");
  EXPECT_FALSE(prune->isEnabled());
  state.media->waitingFor = {"lights"};
  view->setState(state);
  EXPECT_FALSE(prune->isVisibleTo(view.get()));

  // Ready but not looking: the button and no rows, whatever the list holds.
  QWidget* ndiCard = view->place("ndi");
  EXPECT_TRUE(shows(ndiCard, "Runtime: 6.1.1, from NDI_RUNTIME_DIR_V6"));
  EXPECT_FALSE(shows(ndiCard, "STUDIO (Cam 1)"));
  QPushButton* look = ndiCard->findChild<QPushButton*>();
  ASSERT_TRUE(look && look->isVisibleTo(view.get()));
  look->click();
  EXPECT_EQ(calls.looks, 1);
  state.ndiSources->looking = true;
  view->setState(state);
  EXPECT_FALSE(look->isVisibleTo(view.get()));
  EXPECT_TRUE(shows(ndiCard, "STUDIO (Cam 1)"));
  EXPECT_TRUE(shows(ndiCard, "This Tarvel Display"));
  state.ndiSources->sources.clear();
  view->setState(state);
  EXPECT_TRUE(shows(ndiCard, "Looking\u2026"));
  state.ndiSources->settled = true;
  view->setState(state);
  EXPECT_TRUE(shows(ndiCard, "None found on the network."));
  state.ndiSources = NDISourceList{"unavailable", std::string("The runtime isn\u2019t installed."), {}, true, true, {}};
  view->setState(state);
  EXPECT_EQ(shownTexts(ndiCard).back(), "The runtime isn\u2019t installed.");

  QWidget* deckLinkCard = view->place("deckLink");
  EXPECT_TRUE(shows(deckLinkCard, "Desktop Video 14.2"));
  EXPECT_TRUE(shows(deckLinkCard, "No DeckLink found"));
  DeckLinkDeviceList::Device device;
  device.name = "DeckLink Duo (1)";
  device.model = "DeckLink Duo 2";
  device.ports = {1};
  device.plays = true;
  state.deckLinkDevices->devices = {device};
  state.deckLinkDevices->detail.reset();
  view->setState(state);
  EXPECT_TRUE(shows(deckLinkCard, "DeckLink Duo (1)"));
  EXPECT_TRUE(shows(deckLinkCard, device.summary()));
  EXPECT_FALSE(shows(deckLinkCard, "No DeckLink found"));
  EXPECT_EQ(calls.clears + calls.sound.size() + calls.forgotten.size(), 0u);
}

TEST_F(StatusViewTest, OutputCardGrab) {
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

TEST_F(StatusViewTest, LabelledRowWrapsItsLabelAndCutsItsValue) {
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

TEST_F(StatusViewTest, MessageAndSoundCardGrabs) {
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

// Both toggles show their state plainly on the window's dark background: the switch's track in the
// accent colour when on and the line colour when off, the check box outlined well apart from the
// background with a mark only when on.
TEST_F(StatusViewTest, TogglesShowTheirStateOnTheDarkPalette) {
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

// A wheel over the level and delay sliders or the output picker leaves the sound alone and goes on
// to the scrolling window, until the operator clicks into that control: focus alone (a tab) is not
// enough.
TEST_F(StatusViewTest, TheWheelScrollsTheWindowUntilAControlIsClicked) {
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
TEST_F(StatusViewTest, AClickOnTheLevelGrooveMovesOneStep) {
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
TEST_F(StatusViewTest, AControlUsedEarlierLeavesTheWheelToTheWindow) {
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

// Cards that come and go leave the scroll position where it was, and Clear on the message card
// hands its focus to the window, not to a control further down (which would scroll to it).
TEST_F(StatusViewTest, CardsThatComeAndGoKeepTheScrollPosition) {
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
TEST_F(StatusViewTest, AnUpdateLaysTheColumnOutAsOftenWhateverTheNumberOfCards) {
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
TEST_F(StatusViewTest, ARefreshMeasuresOnlyTheTextsThatChanged) {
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

// A wrapped label's kept and shared measures follow its text, font, alignment, width limit and
// margins: it answers as a plain label does, and labels of other fonts or texts don't take its answers.
TEST_F(StatusViewTest, AWrappedLabelAnswersAsAPlainOne) {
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

// Nothing in the window moves unless what it shows above moves it: previews that arrive or go
// missing, a new sending rate, a line that comes and goes in the sound card under the outputs leave
// every output card where it was, right after the update (where a click then lands) and after Qt's
// events.
TEST_F(StatusViewTest, CardsStayPutWhileWhatIsUnderThemChanges) {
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

// At the window's minimum width a long subtitle (the control API's error) is cut with its whole text
// as a tooltip, and the toggles stay whole inside the window; names from the network (a pairing
// requester, a paired computer) are cut to their width too, however long.
TEST_F(StatusViewTest, LongTextsAreCutAndTheTogglesStayWhole) {
  auto view = makeView();
  view->resize(560, 420);
  StatusState state;
  DisplayHealth health;
  health.host = "Booth-Mac-Pro";
  state.health = health;
  state.listening =
      "The control API didn\u2019t start: bind: Address already in use (while another program on "
      "this computer holds port 51771, or a Tarvel Display started earlier still runs)";
  std::string longName = "Stage Left ";
  for (int i = 0; i < 2000; ++i) longName += "\u0301";  // one cluster of many combining marks
  longName += std::string(3000, 'x');
  state.code = StatusState::PairingCode{"482913", now + 60, longName};
  state.clients = {{"a", longName}};
  view->setState(state);
  QCoreApplication::processEvents();

  QWidget* viewport = view->viewport();
  for (const char* name : {"showOutputs", "inWindows"}) {
    auto* toggle = view->findChild<QAbstractButton*>(name);
    ASSERT_TRUE(toggle) << name;
    EXPECT_TRUE(viewport->rect().contains(boxIn(viewport, toggle))) << name;
    EXPECT_GE(toggle->width(), toggle->sizeHint().width()) << name;
  }
  auto* subtitle = view->findChild<QLabel*>("subtitle");
  ASSERT_TRUE(subtitle);
  const std::string whole = "Booth-Mac-Pro \u00b7 " + *state.listening;
  EXPECT_TRUE(subtitle->text().endsWith(QChar(0x2026))) << subtitle->text().toStdString();
  EXPECT_EQ(subtitle->text().count(QChar('\n')), 2) << "three lines at most";
  for (const QString& line : subtitle->text().split(QChar('\n')))
    EXPECT_LE(subtitle->fontMetrics().horizontalAdvance(line), subtitle->width());
  EXPECT_EQ(subtitle->toolTip().toStdString(), whole);
  EXPECT_LE(view->widget()->width(), viewport->width()) << "nothing widens the column";
  for (QWidget* place : {view->place("pairing"), view->place("paired")}) {
    ASSERT_TRUE(place->isVisibleTo(view.get()));
    EXPECT_LE(boxIn(viewport, place).right(), viewport->rect().right());
    for (auto* label : place->findChildren<ElidedLabel*>())
      EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width());
  }

  // Wide enough, the subtitle is whole and has no tooltip.
  view->resize(2400, 420);
  QCoreApplication::processEvents();
  EXPECT_EQ(subtitle->text().toStdString(), whole);
  EXPECT_TRUE(subtitle->toolTip().isEmpty());
}

// The control API refused its port: at the window's default and minimum widths the failure stands
// whole in the header, in the alert colour, on as many lines as it needs, between the title and the
// first card, with the toggles whole beside the title; the subtitle keeps to the host.
TEST_F(StatusViewTest, TheControlAPIsRefusalIsAnAlertInTheHeader) {
  auto view = makeView();
  StatusState state;
  DisplayHealth health;
  health.host = "Quenfold\u2019s MacBook Pro";
  state.health = health;
  state.listening = "Listening on port 51771";
  view->setState(state);
  QCoreApplication::processEvents();
  auto* banner = view->findChild<QWidget*>("controlFailure");
  ASSERT_TRUE(banner);
  EXPECT_FALSE(banner->isVisibleTo(view.get()));

  const std::string failure =
      "The control API didn\u2019t start: another program, perhaps another copy of Tarvel Display, already uses "
      "port 51771, so Tarvel Lights and Tarvel Content can\u2019t reach this one. Quit the other program, then quit "
      "and open this one again. (bind: Address already in use)";
  state.listening.reset();
  state.controlFailure = failure;
  view->setState(state);
  auto* subtitle = view->findChild<ElidedLabel*>("subtitle");
  ASSERT_TRUE(subtitle);
  QLabel* text = labelWith(banner, failure);
  ASSERT_TRUE(text);
  for (int width : {760, 560}) {
    SCOPED_TRACE(width);
    view->resize(width, 720);
    QCoreApplication::processEvents();
    ASSERT_TRUE(banner->isVisibleTo(view.get()));
    EXPECT_EQ(subtitle->text().toStdString(), health.host);
    EXPECT_EQ(text->palette().color(QPalette::WindowText), Palette::alert);
    // Whole: every line of the wrapped text has its room inside the window.
    QWidget* viewport = view->viewport();
    EXPECT_TRUE(viewport->rect().contains(boxIn(viewport, text)));
    EXPECT_GE(text->height(), text->heightForWidth(text->width()));
    EXPECT_GT(text->height(), 2 * text->fontMetrics().height()) << "more than one line at this width";
    EXPECT_GT(boxIn(viewport, banner).top(), boxIn(viewport, subtitle).bottom());
    EXPECT_LT(boxIn(viewport, banner).bottom(), boxIn(viewport, view->place("looks")).top());
    for (const char* name : {"showOutputs", "inWindows"}) {
      auto* toggle = view->findChild<QAbstractButton*>(name);
      EXPECT_TRUE(viewport->rect().contains(boxIn(viewport, toggle))) << name;
      EXPECT_FALSE(boxIn(viewport, toggle).intersects(boxIn(viewport, banner))) << name;
    }
  }
  QImage image = view->grab().toImage();
  EXPECT_TRUE(hasColor(image, boxIn(view.get(), text), Palette::alert));

  state.controlFailure.reset();
  state.listening = "Listening on port 51771";
  view->setState(state);
  EXPECT_FALSE(banner->isVisibleTo(view.get()));
}

// A DeckLink device's name and model stand apart; the sound card's row labels stay on one line, in
// the window at its default width and in the snapshot's 720-wide card.
TEST_F(StatusViewTest, RowsKeepTheirWordsApartAndOnOneLine) {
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

// An NDI runtime with one source on the network and nothing else.
class OneSourceNDI final : public NDIBackend {
 public:
  const std::string& version() const override { return version_; }
  std::shared_ptr<NDISending> makeSender(const std::string&) override { return nullptr; }
  std::shared_ptr<NDIReceiving> makeReceiver(const NDISource&, const std::string&) override { return nullptr; }
  std::shared_ptr<NDIFinding> makeFinder() override {
    struct Finder final : NDIFinding {
      // The runtime's wait, kept short so the search's thread ends quickly.
      void wait(uint32_t) override { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }
      std::vector<NDISource> sources() override { return {{"STUDIO (Cam 1)", std::nullopt}}; }
    };
    return std::make_shared<Finder>();
  }

 private:
  std::string version_ = "6.0.0";
};

// The window bound to a controller with a real engine: Clear, Prune and the sound card reach the
// engine, Forget the pairing, Look for sources the NDI support.
TEST_F(StatusViewTest, ButtonsReachTheEngine) {
  apptest::AppFolders folders;
  AppController::Setup setup = apptest::controllerSetup();
  setup.ndi = std::make_shared<NDISupport>([] {
    return std::pair<NDIStatus, std::shared_ptr<NDIBackend>>{NDIStatus::ready("6.0.0", "from the test"),
                                                             std::make_shared<OneSourceNDI>()};
  });
  AppController app(std::move(setup));
  ASSERT_TRUE(app.engine());
  ASSERT_TRUE(app.pairing());
  StatusView view({false, true, "https://ndi.video/tools/"}, statusActions(app), [] { return 0.0; });
  bindStatusView(view, app);

  // "Look for sources" starts the search of the controller's NDI support; its source shows.
  QWidget* ndi = view.place("ndi");
  ASSERT_TRUE(ndi->isVisibleTo(&view));
  QPushButton* look = ndi->findChild<QPushButton*>();
  ASSERT_TRUE(look && look->isVisibleTo(&view));
  look->click();
  EXPECT_FALSE(look->isVisibleTo(&view));
  EXPECT_TRUE(qttest::runEventsUntil([&] { return shows(ndi, "STUDIO (Cam 1)"); }));

  ScreenMessageRequest request;
  request.text = "Wrap up";
  request.by = "Booth";
  ASSERT_TRUE(app.engine()->postMessage(request));
  app.refresh();
  ASSERT_TRUE(view.place("message")->isVisibleTo(&view));
  view.findChild<MessageCard*>()->clearButton()->click();
  EXPECT_FALSE(app.engine()->messageState().message);
  EXPECT_FALSE(view.place("message")->isVisibleTo(&view));

  ASSERT_TRUE(view.place("media")->isVisibleTo(&view));
  QPushButton* prune = view.place("media")->findChild<QPushButton*>();
  ASSERT_TRUE(prune->isVisibleTo(&view));
  prune->click();
  EXPECT_TRUE(app.pruning());
  EXPECT_FALSE(prune->isEnabled());
  EXPECT_TRUE(qttest::runEventsUntil([&] { return !app.pruning(); }));
  EXPECT_TRUE(prune->isEnabled());
  ASSERT_TRUE(app.media());
  ASSERT_TRUE(app.media()->lastPrune);
  EXPECT_EQ(app.media()->lastPrune->by, "window");
  EXPECT_EQ(view.place("media")->findChildren<InfoRow*>()[1]->value().toStdString(),
            StatusText::lastPruneText(app.media()->lastPrune));

  // The sound card's change reaches the engine's sound settings.
  ASSERT_TRUE(view.place("sound")->isVisibleTo(&view));
  view.findChild<SoundCard*>()->levelSlider()->setValue(-20);
  ASSERT_TRUE(app.sound());
  EXPECT_EQ(app.sound()->level, -20);
  EXPECT_EQ(view.findChild<SoundCard*>()->levelSlider()->value(), -20);

  // A code on show, then two Macs of the same name; Forget removes the one of its row.
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ControlPairing& pairing = *app.pairing();
  for (const char* id : {"mac-a", "mac-b"}) {
    pairing.requestCode(std::string("Stage Left"), now);
    auto code = pairing.currentCode(now);
    ASSERT_TRUE(code);
    if (std::string(id) == "mac-a") {
      app.refresh();
      ASSERT_TRUE(view.place("pairing")->isVisibleTo(&view));
      EXPECT_TRUE(shows(view.place("pairing"), "Stage Left wants to pair"));
      EXPECT_TRUE(shows(view.place("pairing"), code->code.substr(0, 3) + " " + code->code.substr(3)));
    }
    ASSERT_EQ(pairing.pair(code->code, id, "Stage Left", now).kind, ControlPairing::PairOutcome::Kind::paired);
  }
  app.refresh();
  EXPECT_FALSE(view.place("pairing")->isVisibleTo(&view));
  ASSERT_TRUE(view.place("paired")->isVisibleTo(&view));
  QWidget* row = view.findChild<QWidget*>("client:mac-a");
  ASSERT_TRUE(row);
  row->findChild<QPushButton*>()->click();
  ASSERT_EQ(pairing.clients().size(), 1u);
  EXPECT_EQ(pairing.clients()[0].id, "mac-b");
  EXPECT_FALSE(view.findChild<QWidget*>("client:mac-a"));
  view.findChild<QWidget*>("client:mac-b")->findChild<QPushButton*>()->click();
  EXPECT_TRUE(pairing.clients().empty());
  EXPECT_FALSE(view.place("paired")->isVisibleTo(&view));

  // The toggle writes the controller's setting.
  bool shown = app.showOutputs();
  auto* toggle = view.findChild<QAbstractButton*>("showOutputs");
  toggle->click();
  EXPECT_EQ(app.showOutputs(), !shown);
  EXPECT_EQ(toggle->isChecked(), !shown);
}

}  // namespace
}  // namespace tarvel
