// The status window's root view under Qt's offscreen platform: which places show under which state,
// the header, pairing and neighbour sections, that a refresh never sends a change back nor rebuilds an
// unchanged list, and long texts kept within the window.
#include <gtest/gtest.h>

#include <QPushButton>

#include "StatusWindowFixture.hpp"
#include "control/ControlPairing.hpp"

namespace tarvel {
namespace {

using namespace statustest;

class StatusViewTest : public StatusWindowTest {};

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
// their addresses, in the order they first asked, and how many more (a link to the whole list);
// while pairing is paused it offers to resume.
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
                           "Stage Left laptop \u00b7 fd00::2"})
    EXPECT_TRUE(shows(card, line)) << line;
  auto* more = card->findChild<QPushButton*>("moreAskers");
  ASSERT_TRUE(more && more->isVisibleTo(view.get()));
  EXPECT_EQ(more->text().toStdString(), "and 2 more computers");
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

  // Forget asks first, then goes by the row's id, not the name.
  for (QPushButton* button : client->findChildren<QPushButton*>()) button->click();
  EXPECT_TRUE(calls.forgotten.empty());
  ASSERT_TRUE(answerForget(view.get()));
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

}  // namespace
}  // namespace tarvel
