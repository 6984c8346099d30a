#include "app/StatusView.hpp"

#include <QCheckBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <set>
#include <string_view>
#include <unordered_map>

#include "app/AppController.hpp"
#include "app/StatusPairing.hpp"
#include "app/UserLocale.hpp"
#include "control/ControlPairing.hpp"
#include "decklink/bridge/DeckLinkBridge.h"
#include "engine/DisplayEngine.hpp"
#include "engine/LayoutBudget.hpp"
#include "ndi/NDIRuntime.hpp"
#include "ndi/NDISupport.hpp"
#include "ndi/bridge/NDIBridge.h"
#include "runtime/Log.hpp"

namespace tarvel {

namespace {

bool anyOn(const ScreenLayout& layout, ScreenDevice::Kind kind) {
  for (const ScreenOutput& output : layout.outputs)
    if (output.device.kind == kind) return true;
  for (const ScreenInput& input : layout.inputs)
    if (input.device.kind == kind) return true;
  return false;
}

// A card of the column, full width, content at the leading edge.
CardFrame* sectionCard(QWidget* parent, int spacing) {
  auto* card = new CardFrame(16, parent);
  card->content()->setSpacing(spacing);
  card->hide();
  return card;
}

QLabel* sectionTitle(const char* text, QWidget* parent) {
  return makeLabel(text, TextSize::label, QFont::DemiBold, Palette::muted, false, parent);
}

// Empties a layout, deleting its widgets.
void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) delete widget;
    if (QLayout* inner = item->layout()) clearLayout(inner);
    delete item;
  }
}

QWidget* rowsHolder(QWidget* parent, int spacing) {
  auto* holder = new QWidget(parent);
  auto* rows = new QVBoxLayout(holder);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(spacing);
  return holder;
}

// Holds layouts for the length of an update. Qt lays out every shown parent of a widget that shows or
// hides, at once, up the column: an update that shows a card per output, or a line in each card,
// would lay the whole column out once per card (a layout of 2,000 outputs took minutes), and each
// time in the column's old height, so a line appearing under the output cards squeezed the cards
// above it. Held, nothing is laid out until the update ends; then every layout that changed runs
// once, inner ones first, and the scroll area gives the column its new height before anything paints
// or takes a click.
class HeldLayouts {
 public:
  HeldLayouts(QScrollArea& area, std::initializer_list<QLayout*> layouts) : area_(area), layouts_(layouts) {
    for (QLayout* layout : layouts_) layout->setEnabled(false);
  }
  ~HeldLayouts() {
    for (QLayout* layout : layouts_) layout->setEnabled(true);
    layOutColumnNow(area_);
  }
  HeldLayouts(const HeldLayouts&) = delete;
  HeldLayouts& operator=(const HeldLayouts&) = delete;

 private:
  QScrollArea& area_;
  std::vector<QLayout*> layouts_;
};

// A line in the alert colour with the alert symbol, whole, on as many lines as it needs, selectable.
QWidget* alertLine(const char* name, QLabel*& text, QWidget* parent) {
  auto* line = new QWidget(parent);
  line->setObjectName(QString::fromUtf8(name));
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  row->addWidget(new SymbolGlyph(StatusPill::Symbol::alert, Palette::alert, 18, line), 0, Qt::AlignTop);
  text = makeLabel("", TextSize::label, QFont::DemiBold, Palette::alert, true, line);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(text, 1);
  line->hide();
  return line;
}

// Tells a line made by alertLine as an alert, or as a notice: in the explanations' colour and
// weight, without the symbol.
void setAlerting(QWidget* line, QLabel* text, bool alert) {
  line->findChild<SymbolGlyph*>()->setVisible(alert);
  setLabelColor(text, alert ? Palette::alert : Palette::muted);
  text->setFont(uiFont(TextSize::label, alert ? QFont::DemiBold : QFont::Normal));
}

// The outputs health reports as past the layout's pixel budget.
std::set<std::string> outputsNotDrawn(const std::optional<DisplayHealth>& health) {
  std::set<std::string> ids;
  if (health)
    for (const DisplayHealth::Output& output : health->outputs)
      if (output.detail == LayoutBudget::outputDetail()) ids.insert(output.id);
  return ids;
}

// Each output's first health entry, found once for all cards (not a search per card).
std::unordered_map<std::string_view, const DisplayHealth::Output*> firstHealthOf(
    const std::optional<DisplayHealth>& health) {
  std::unordered_map<std::string_view, const DisplayHealth::Output*> first;
  if (health)
    for (const DisplayHealth::Output& entry : health->outputs) first.try_emplace(entry.id, &entry);
  return first;
}

std::optional<DisplayHealth::Output> healthFor(
    const std::unordered_map<std::string_view, const DisplayHealth::Output*>& first, const std::string& id) {
  if (auto found = first.find(id); found != first.end()) return *found->second;
  return std::nullopt;
}

QString hostOf(const std::string& url) {
  QString host = QUrl(QString::fromStdString(url)).host();
  return host.isEmpty() ? QString::fromStdString(url) : host;
}

}  // namespace

struct StatusView::Parts {
  QWidget* column = nullptr;
  QVBoxLayout* places = nullptr;

  ElidedLabel* subtitle = nullptr;
  QWidget* controlFailure = nullptr;
  QLabel* controlFailureText = nullptr;
  QWidget* pixelBudget = nullptr;
  QLabel* pixelBudgetText = nullptr;
  SwitchToggle* showOutputs = nullptr;
  QCheckBox* inWindows = nullptr;

  PairingCard* pairing = nullptr;

  CardFrame* startError = nullptr;
  QLabel* startErrorText = nullptr;

  MessageCard* message = nullptr;

  CardFrame* looks = nullptr;
  InfoRow* lights = nullptr;
  InfoRow* content = nullptr;
  InfoRow* runBy = nullptr;

  QWidget* outputs = nullptr;
  std::vector<std::pair<std::string, OutputCard*>> outputCards;
  CardFrame* noLayout = nullptr;

  SoundCard* sound = nullptr;

  QWidget* neighbours = nullptr;  // the media, DeckLink, NDI and paired-Macs cards, spacing 8
  CardFrame* media = nullptr;
  QPushButton* prune = nullptr;
  InfoRow* kept = nullptr;
  InfoRow* lastPruned = nullptr;
  QLabel* mediaLine = nullptr;

  CardFrame* deckLink = nullptr;
  QLabel* driver = nullptr;
  QLabel* deckLinkStatus = nullptr;
  QWidget* devices = nullptr;
  std::optional<std::vector<DeckLinkDeviceList::Device>> shownDevices;
  std::set<std::string> shownNotDrawn;

  CardFrame* ndi = nullptr;
  QLabel* runtime = nullptr;
  QLabel* ndiDetail = nullptr;
  QPushButton* lookForSources = nullptr;
  QLabel* ndiStatus = nullptr;
  QWidget* sources = nullptr;
  std::optional<std::vector<NDISourceList::Entry>> shownSources;

  CardFrame* paired = nullptr;
  QWidget* clients = nullptr;
  std::optional<std::vector<StatusState::Client>> shownClients;

  QLabel* ndiNote = nullptr;
};

StatusView::StatusView(Build build, Actions actions, std::function<double()> now, QWidget* parent,
                       std::shared_ptr<const Clock> clock)
    : QScrollArea(parent),
      build_(std::move(build)),
      actions_(std::move(actions)),
      now_(std::move(now)),
      clock_(std::move(clock)),
      numberLocale_(userNumberLocale()),
      guard_(new ClickGuard(clock_, this)),
      parts_(std::make_unique<Parts>()) {
  guard_->watch(this);
  setObjectName(QStringLiteral("status"));
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Palette::window);
  palette.setColor(QPalette::Base, Palette::window);
  setPalette(palette);
  setAutoFillBackground(true);
  viewport()->setAutoFillBackground(true);
  viewport()->setPalette(palette);

  Parts& p = *parts_;
  p.column = new QWidget;
  p.column->setAutoFillBackground(true);
  p.column->setPalette(palette);
  p.places = new QVBoxLayout(p.column);
  p.places->setContentsMargins(18, 18, 18, 18);
  p.places->setSpacing(14);
  setWidget(p.column);

  for (auto update :
       {&StatusView::updateHeader, &StatusView::updatePairing, &StatusView::updateMessage, &StatusView::updateLooks,
        &StatusView::updateOutputs, &StatusView::updateSound, &StatusView::updateMedia, &StatusView::updateDeckLink,
        &StatusView::updateNDI, &StatusView::updatePaired})
    (this->*update)(true);
  p.ndiNote = makeLabel("NDI\u00ae is a registered trademark of Vizrt NDI AB.", TextSize::small, QFont::Normal,
                        Palette::muted, true, p.column);
  p.ndiNote->setAlignment(Qt::AlignHCenter);
  p.ndiNote->setVisible(showsNDINote(build_.ndi, state_.layout));
  p.places->addWidget(p.ndiNote);
  p.places->addStretch(1);
  anchor_ = std::make_unique<PointerAnchor>(*this, *p.places, clock_);
}

StatusView::~StatusView() = default;

bool StatusView::showsDeckLink(bool built, const ScreenLayout& layout) {
  return built || anyOn(layout, ScreenDevice::Kind::deckLink);
}

bool StatusView::showsNDINote(bool built, const ScreenLayout& layout) {
  return built || anyOn(layout, ScreenDevice::Kind::ndi);
}

QWidget* StatusView::place(const char* name) const {
  const Parts& p = *parts_;
  const std::pair<const char*, QWidget*> places[] = {
      {"pairing", p.pairing}, {"startError", p.startError}, {"message", p.message},
      {"looks", p.looks},     {"outputs", p.outputs},       {"noLayout", p.noLayout},
      {"sound", p.sound},     {"media", p.media},           {"deckLink", p.deckLink},
      {"ndi", p.ndi},         {"paired", p.paired},         {"ndiNote", p.ndiNote}};
  if (std::string_view(name) == "pixelBudget") return p.pixelBudget;
  for (const auto& [key, widget] : places)
    if (std::string_view(key) == name) return widget;
  return nullptr;
}

bool StatusView::focusNextPrevChild(bool next) {
  // A focused button whose card goes (Clear on the message card) hands its focus on. Handed to the
  // next control, the focus would scroll the window to it and give it the wheel; the view keeps it.
  if (updating_) {
    setFocus(Qt::OtherFocusReason);
    return true;
  }
  return QScrollArea::focusNextPrevChild(next);
}

void StatusView::setState(const StatusState& state) {
  // New pictures and new values (an output's rate) alone change no size: their cards repaint them, and
  // the column is neither laid out again nor looked at for the pointer.
  if (outputsAlone(state)) {
    state_ = state;
    updateOutputs(false);
    return;
  }
  changeColumn([&] { applyState(state); });
}

bool StatusView::outputsAlone(const StatusState& state) const {
  StatusState rest = state;
  rest.previews = state_.previews;
  // The rates shown, where the report keeps its outputs in their places.
  if (rest.health && state_.health && rest.health->outputs.size() == state_.health->outputs.size())
    for (size_t i = 0; i < rest.health->outputs.size(); ++i)
      if (rest.health->outputs[i].id == state_.health->outputs[i].id)
        rest.health->outputs[i].fps = state_.health->outputs[i].fps;
  // The askers' equality leaves out when each last asked, which their rows show.
  if (!(rest == state_) || PairingCard::askedAgain(state_, state)) return false;
  // Equal layouts: the cards are the outputs', in their order. A rate that needs other room (one more
  // figure) moves what is under it.
  const auto healthOf = firstHealthOf(state.health);
  const std::vector<ScreenOutput>& outputs = state.layout.outputs;
  for (size_t i = 0; i < outputs.size(); ++i)
    if (!parts_->outputCards[i].second->showsInPlace(outputs[i], healthFor(healthOf, outputs[i].id))) return false;
  return true;
}

void StatusView::changeColumn(const std::function<void()>& change) {
  // Cards that change, appear or go leave what is under the pointer where it was, or else the scroll
  // position where the operator had it.
  PointerAnchor::Mark mark;
  updating_ = true;
  {
    HeldLayouts held(*this, {parts_->places, parts_->outputs->layout()});
    mark = anchor_->before();
    change();
  }
  updating_ = false;
  anchor_->after(mark);
}

void StatusView::settle() {
  anchor_->settle();
}

void StatusView::applyState(const StatusState& state) {
  StatusState old = std::move(state_);
  state_ = state;
  if (old.health != state.health || old.listening != state.listening || old.controlFailure != state.controlFailure ||
      old.showOutputs != state.showOutputs || old.inWindows != state.inWindows)
    updateHeader(false);
  if (old.budgetPast != state.budgetPast) updateBudgetLine();
  if (old.code != state.code || old.pairingNote != state.pairingNote || old.pairingPaused != state.pairingPaused ||
      old.pairingAskers != state.pairingAskers || old.pairingMoreAskers != state.pairingMoreAskers ||
      old.pairingGaveWay != state.pairingGaveWay || PairingCard::askedAgain(old, state))
    updatePairing(false);
  if (old.startError != state.startError || old.messages != state.messages || old.clearing != state.clearing)
    updateMessage(false);
  if (old.health != state.health) updateLooks(false);
  if (old.layout != state.layout || old.health != state.health || !samePictures(old.previews, state.previews))
    updateOutputs(false);
  if (old.sound != state.sound || old.videos != state.videos) updateSound(false);
  if (old.media != state.media || old.pruning != state.pruning) updateMedia(false);
  if (old.deckLinkDevices != state.deckLinkDevices || old.layout != state.layout || old.health != state.health)
    updateDeckLink(false);
  if (old.ndiSources != state.ndiSources) updateNDI(false);
  if (old.clients != state.clients) updatePaired(false);
  parts_->ndiNote->setVisible(showsNDINote(build_.ndi, state_.layout));
}

void StatusView::updateHeader(bool first) {
  Parts& p = *parts_;
  if (first) {
    auto* header = new QHBoxLayout;
    auto* titleBlock = new QVBoxLayout;
    titleBlock->setSpacing(4);
    titleBlock->addWidget(makeLabel("Tarvel Display", TextSize::title, QFont::Bold, Palette::ink, false, p.column));
    // The subtitle (host and the control API's line, which may be a long error) is cut to the room
    // the toggles leave; the toggles always stay whole. Up to three lines, so an error's cause at
    // its end stays readable down to the window's minimum width.
    p.subtitle = makeElidedLabel(TextSize::body, QFont::Normal, Palette::muted, p.column);
    p.subtitle->setMaximumLines(3);
    p.subtitle->setObjectName(QStringLiteral("subtitle"));
    titleBlock->addWidget(p.subtitle);
    header->addLayout(titleBlock, 1);
    header->addSpacing(12);
    auto* toggles = new QVBoxLayout;
    toggles->setSpacing(6);
    p.showOutputs = new SwitchToggle(QStringLiteral("Show outputs"), p.column);
    p.showOutputs->setObjectName(QStringLiteral("showOutputs"));
    p.showOutputs->setFont(uiFont(TextSize::label, QFont::DemiBold));
    p.showOutputs->setToolTip(
        QStringLiteral("Off: nothing opens on the displays or goes out on SDI. Previews keep running."));
    p.inWindows = new QCheckBox(QStringLiteral("In windows on this computer"), p.column);
    p.inWindows->setObjectName(QStringLiteral("inWindows"));
    p.inWindows->setFont(uiFont(TextSize::small));
    p.inWindows->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    styleCheckBox(p.inWindows);
    QPalette muted = p.inWindows->palette();
    muted.setColor(QPalette::WindowText, Palette::muted);
    p.inWindows->setPalette(muted);
    p.inWindows->setToolTip(QStringLiteral(
        "Each output in a small window here instead: nothing on the displays, SDI or NDI. For trying things out."));
    QPalette ink = p.showOutputs->palette();
    ink.setColor(QPalette::WindowText, Palette::ink);
    p.showOutputs->setPalette(ink);
    toggles->addWidget(p.showOutputs, 0, Qt::AlignRight);
    toggles->addWidget(p.inWindows, 0, Qt::AlignRight);
    header->addLayout(toggles, 0);
    p.places->addLayout(header);
    // Without the control API the siblings can't reach this computer and the show can't run: the
    // failure stands in the header in the alert colour, whole, on as many lines as it needs.
    p.controlFailure = alertLine("controlFailure", p.controlFailureText, p.column);
    p.places->addWidget(p.controlFailure);
    // A layout past the pixel budget leaves outputs dark or inputs shut: the operator reads why here.
    p.pixelBudget = alertLine("pixelBudget", p.pixelBudgetText, p.column);
    p.places->addWidget(p.pixelBudget);
    // A click asks for the new value; the toggle shows the controller's value again once it answers.
    connect(p.showOutputs, &QAbstractButton::clicked, this, [this](bool on) {
      if (actions_.setShowOutputs) actions_.setShowOutputs(on);
      QSignalBlocker quiet(parts_->showOutputs);
      parts_->showOutputs->setChecked(state_.showOutputs);
    });
    connect(p.inWindows, &QCheckBox::clicked, this, [this](bool on) {
      if (actions_.setInWindows) actions_.setInWindows(on);
      QSignalBlocker quiet(parts_->inWindows);
      parts_->inWindows->setChecked(state_.inWindows);
    });
  }
  p.subtitle->setFullText(
      StatusText::subtitle(state_.health ? std::optional(state_.health->host) : std::nullopt, state_.listening));
  if (state_.controlFailure) setLabelText(p.controlFailureText, *state_.controlFailure);
  p.controlFailure->setVisible(state_.controlFailure.has_value());
  if (first) updateBudgetLine();
  QSignalBlocker quietShow(p.showOutputs), quietWindows(p.inWindows);
  p.showOutputs->setChecked(state_.showOutputs);
  p.inWindows->setChecked(state_.inWindows);
}

// Only when what is past changes: health changes with every output's rate, and the line's numbers
// are grouped by the user's locale.
void StatusView::updateBudgetLine() {
  Parts& p = *parts_;
  if (const auto& past = state_.budgetPast) {
    setLabelText(p.pixelBudgetText, StatusText::budgetLine(*past, numberLocale_));
    setAlerting(p.pixelBudget, p.pixelBudgetText, past->seen);
  }
  p.pixelBudget->setVisible(state_.budgetPast.has_value());
}

void StatusView::updatePairing(bool first) {
  Parts& p = *parts_;
  if (first) {
    PairingCard::Actions actions;
    actions.letIn = [this](const std::string& address) {
      if (actions_.letIn) actions_.letIn(address);
    };
    actions.resume = [this] {
      if (actions_.resumePairing) actions_.resumePairing();
    };
    actions.hold = [this](const std::string& address, bool held) {
      if (actions_.holdAsker) actions_.holdAsker(address, held);
    };
    p.pairing = new PairingCard(std::move(actions), now_, clock_, guard_, p.column);
    p.places->addWidget(p.pairing);
    // The rows held while the pointer was on the card close up as any change of the column does.
    connect(p.pairing, &PairingCard::rowsMayClose, this,
            [this] { changeColumn([this] { parts_->pairing->closeUp(); }); });
  }
  p.pairing->set(state_);
}

void StatusView::tick() {
  parts_->pairing->tick();
}

void StatusView::updateMessage(bool first) {
  Parts& p = *parts_;
  if (first) {
    p.startError = sectionCard(p.column, 0);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(new SymbolGlyph(StatusPill::Symbol::alert, Palette::alert, 16, p.startError), 0, Qt::AlignTop);
    p.startErrorText = makeLabel("", TextSize::body, QFont::Normal, Palette::alert, true, p.startError);
    p.startErrorText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(p.startErrorText, 1);
    p.startError->content()->addLayout(row);
    p.places->addWidget(p.startError);
    p.message = new MessageCard([this] {
      if (actions_.clearMessage) actions_.clearMessage();
    });
    p.message->hide();
    p.places->addWidget(p.message);
  }
  if (state_.startError) setLabelText(p.startErrorText, *state_.startError);
  p.startError->setVisible(state_.startError.has_value());
  if (state_.messages.message) p.message->set(*state_.messages.message, state_.messages.placementWarning());
  p.message->setClearing(state_.clearing);
  p.message->setVisible(state_.messages.message.has_value());
}

void StatusView::updateLooks(bool first) {
  Parts& p = *parts_;
  if (first) {
    p.looks = sectionCard(p.column, 8);
    p.lights = new InfoRow("Tarvel Lights", p.looks);
    p.content = new InfoRow("Tarvel Content", p.looks);
    p.runBy = new InfoRow("Run by", p.looks);
    p.looks->content()->addWidget(p.lights);
    p.looks->content()->addWidget(p.content);
    p.looks->content()->addWidget(makeDivider(p.looks));
    p.looks->content()->addWidget(p.runBy);
    p.looks->show();
    p.places->addWidget(p.looks);
  }
  p.lights->setValue(StatusText::lookName(state_.health, "lights"));
  p.content->setValue(StatusText::lookName(state_.health, "content"));
  p.runBy->setValue(StatusText::runBy(state_.health));
}

void StatusView::updateOutputs(bool first) {
  Parts& p = *parts_;
  if (first) {
    p.outputs = rowsHolder(p.column, 14);
    p.places->addWidget(p.outputs);
    p.noLayout = sectionCard(p.column, 0);
    p.noLayout->content()->addWidget(makeLabel("No layout yet. Tarvel Lights sends it, with the screens and outputs.",
                                               TextSize::label, QFont::Normal, Palette::muted, true, p.noLayout));
    p.places->addWidget(p.noLayout);
  }
  const std::vector<ScreenOutput>& outputs = state_.layout.outputs;
  std::vector<std::string> ids;
  for (const ScreenOutput& output : outputs) ids.push_back(output.id);
  std::vector<std::string> shown;
  for (const auto& [id, card] : p.outputCards) shown.push_back(id);
  if (ids != shown) {
    // Cards of outputs that stay are kept (with their pictures); the order follows the layout. The
    // holder has only cards: they are all taken out from the end (each removal by widget would look
    // through the whole list).
    QLayout* cards = p.outputs->layout();
    while (QLayoutItem* item = cards->takeAt(cards->count() - 1)) delete item;
    const std::set<std::string> staying(ids.begin(), ids.end());
    std::map<std::string, OutputCard*> kept;
    for (const auto& [id, card] : p.outputCards) {
      if (kept.count(id) || !staying.count(id))
        delete card;
      else
        kept[id] = card;
    }
    p.outputCards.clear();
    for (const std::string& id : ids) {
      OutputCard* card = kept.count(id) ? std::exchange(kept[id], nullptr) : nullptr;
      if (!card) card = new OutputCard(p.outputs);
      card->setObjectName(QString::fromStdString("output:" + id));
      p.outputs->layout()->addWidget(card);
      card->show();
      p.outputCards.emplace_back(id, card);
    }
    for (auto& [id, card] : kept) delete card;
  }
  const auto healthOf = firstHealthOf(state_.health);
  for (size_t i = 0; i < outputs.size(); ++i) {
    const ScreenOutput& output = outputs[i];
    std::optional<QImage> preview;
    if (auto found = state_.previews.find(output.id); found != state_.previews.end()) preview = found->second;
    p.outputCards[i].second->set(output, healthFor(healthOf, output.id), preview);
  }
  p.outputs->setVisible(!outputs.empty());
  p.noLayout->setVisible(outputs.empty());
}

bool StatusView::samePictures(const std::map<std::string, QImage>& a, const std::map<std::string, QImage>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.first == y.first && x.second.cacheKey() == y.second.cacheKey();
         });
}

void StatusView::updateSound(bool first) {
  Parts& p = *parts_;
  if (first) {
    p.sound = new SoundCard([this](const DisplaySoundChange& change) {
      if (actions_.changeSound) actions_.changeSound(change);
    });
    p.sound->hide();
    p.places->addWidget(p.sound);
    p.neighbours = rowsHolder(p.column, 8);
    p.places->addWidget(p.neighbours);
  }
  if (state_.sound) p.sound->set(*state_.sound, state_.videos);
  p.sound->setVisible(state_.sound.has_value());
}

void StatusView::updateMedia(bool first) {
  Parts& p = *parts_;
  if (first) {
    p.media = sectionCard(p.neighbours, 8);
    auto* header = new QHBoxLayout;
    header->addWidget(sectionTitle("Media", p.media));
    header->addStretch(1);
    p.prune = new QPushButton(QStringLiteral("Prune now"), p.media);
    p.prune->setAutoDefault(false);
    header->addWidget(p.prune);
    p.media->content()->addLayout(header);
    p.kept = new InfoRow("Kept here", p.media);
    p.lastPruned = new InfoRow("Last pruned", p.media);
    p.mediaLine = statusLine(p.media);
    p.media->content()->addWidget(p.kept);
    p.media->content()->addWidget(p.lastPruned);
    p.media->content()->addWidget(p.mediaLine);
    p.neighbours->layout()->addWidget(p.media);
    connect(p.prune, &QPushButton::clicked, this, [this] {
      if (actions_.pruneNow) actions_.pruneNow();
    });
  }
  if (!state_.media) {
    p.media->hide();
    return;
  }
  const MediaSummary& media = *state_.media;
  p.prune->setVisible(media.waitingFor.empty());
  p.prune->setText(state_.pruning ? QStringLiteral("Pruning\u2026") : QStringLiteral("Prune now"));
  p.prune->setEnabled(!state_.pruning);
  p.prune->setToolTip(QString::fromStdString(StatusText::pruneHelp(media.graceHours)));
  p.kept->setValue(StatusText::mediaCountsText(media));
  p.lastPruned->setValue(StatusText::lastPruneText(media.lastPrune));
  setLabelText(p.mediaLine, StatusText::mediaExplanation(media));
  p.media->show();
}

void StatusView::updateDeckLink(bool first) {
  Parts& p = *parts_;
  if (first) {
    p.deckLink = sectionCard(p.neighbours, 8);
    auto* header = new QHBoxLayout;
    header->addWidget(sectionTitle("DeckLink", p.deckLink));
    header->addStretch(1);
    p.driver = makeLabel("", TextSize::body, QFont::Normal, Palette::muted, false, p.deckLink);
    header->addWidget(p.driver);
    p.deckLink->content()->addLayout(header);
    p.deckLinkStatus = statusLine(p.deckLink);
    p.deckLink->content()->addWidget(p.deckLinkStatus);
    p.devices = rowsHolder(p.deckLink, 8);
    p.deckLink->content()->addWidget(p.devices);
    p.neighbours->layout()->addWidget(p.deckLink);
  }
  p.deckLink->setVisible(showsDeckLink(build_.deckLink, state_.layout));
  const auto& report = state_.deckLinkDevices;
  if (report && report->driver) setLabelText(p.driver, "Desktop Video " + *report->driver);
  p.driver->setVisible(report && report->driver);
  std::optional<std::string> line = !report ? std::optional<std::string>("Reading\u2026") : report->detail;
  if (line) setLabelText(p.deckLinkStatus, *line);
  p.deckLinkStatus->setVisible(line.has_value());

  std::vector<DeckLinkDeviceList::Device> devices =
      report ? report->devices : std::vector<DeckLinkDeviceList::Device>{};
  std::set<std::string> notDrawn = outputsNotDrawn(state_.health);
  if (p.shownDevices == devices && p.shownNotDrawn == notDrawn) return;
  p.shownDevices = devices;
  p.shownNotDrawn = notDrawn;
  clearLayout(p.devices->layout());
  for (const DeckLinkDeviceList::Device& device : devices) {
    auto* row = new QWidget(p.devices);
    row->setObjectName(QString::fromStdString("device:" + device.name));
    auto* stack = new QVBoxLayout(row);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(2);
    // Spaced as a row of its own: a nested layout would take the stack's 2.
    auto* first = new QHBoxLayout;
    first->setSpacing(8);
    QLabel* name = makeLabel(device.name, TextSize::label, QFont::DemiBold, Palette::ink, false, row);
    name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    first->addWidget(name);
    first->addWidget(makeLabel(device.model, TextSize::body, QFont::Normal, Palette::muted, false, row));
    first->addStretch(1);
    if (device.id) {
      QLabel* id = makeLabel(*device.id, TextSize::small, QFont::Normal, Palette::muted, false, row);
      id->setFont(uiFont(TextSize::small, QFont::Normal, true));
      id->setTextInteractionFlags(Qt::TextSelectableByMouse);
      first->addWidget(id);
    }
    stack->addLayout(first);
    stack->addWidget(makeLabel(device.summary(notDrawn), TextSize::body, QFont::Normal, Palette::muted, true, row));
    p.devices->layout()->addWidget(row);
    row->show();
  }
  p.devices->setVisible(!devices.empty());
}

void StatusView::updateNDI(bool first) {
  Parts& p = *parts_;
  if (first) {
    p.ndi = sectionCard(p.neighbours, 8);
    auto* header = new QHBoxLayout;
    header->addWidget(sectionTitle("NDI\u00ae sources", p.ndi));
    header->addStretch(1);
    auto* link = new QLabel(p.ndi);
    link->setFont(uiFont(TextSize::body));
    link->setTextFormat(Qt::RichText);
    link->setOpenExternalLinks(true);
    link->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                      .arg(QString::fromStdString(build_.ndiDownloadPage).toHtmlEscaped(),
                           hostOf(build_.ndiDownloadPage).toHtmlEscaped()));
    link->setObjectName(QStringLiteral("ndiLink"));
    header->addWidget(link);
    p.ndi->content()->addLayout(header);
    p.runtime = statusLine(p.ndi);
    p.ndiDetail = statusLine(p.ndi);
    p.lookForSources = new QPushButton(QStringLiteral("Look for sources"), p.ndi);
    p.lookForSources->setAutoDefault(false);
    p.ndiStatus = statusLine(p.ndi);
    p.sources = rowsHolder(p.ndi, 8);
    for (QWidget* widget : {static_cast<QWidget*>(p.runtime), static_cast<QWidget*>(p.ndiDetail),
                            static_cast<QWidget*>(p.lookForSources), static_cast<QWidget*>(p.ndiStatus), p.sources}) {
      widget->hide();
      p.ndi->content()->addWidget(widget, 0, widget == p.lookForSources ? Qt::AlignLeft : Qt::Alignment());
    }
    p.neighbours->layout()->addWidget(p.ndi);
    connect(p.lookForSources, &QPushButton::clicked, this, [this] {
      if (actions_.lookForSources) actions_.lookForSources();
    });
  }
  p.ndi->setVisible(build_.ndi);
  const auto& report = state_.ndiSources;
  bool ready = report && report->status == "ready";
  if (report && report->runtime) setLabelText(p.runtime, "Runtime: " + *report->runtime);
  p.runtime->setVisible(report && report->runtime);
  if (report && report->detail) setLabelText(p.ndiDetail, *report->detail);
  p.ndiDetail->setVisible(report && report->detail);
  p.lookForSources->setVisible(ready && !report->looking);
  bool listing = ready && report->looking && !report->sources.empty();
  bool waiting = ready && report->looking && report->sources.empty();
  if (waiting) setLabelText(p.ndiStatus, report->settled ? "None found on the network." : "Looking\u2026");
  p.ndiStatus->setVisible(waiting);

  std::vector<NDISourceList::Entry> sources = listing ? report->sources : std::vector<NDISourceList::Entry>{};
  p.sources->setVisible(listing);
  if (p.shownSources == sources) return;
  p.shownSources = sources;
  clearLayout(p.sources->layout());
  for (const NDISourceList::Entry& source : sources) {
    auto* row = new QWidget(p.sources);
    row->setObjectName(QString::fromStdString("source:" + source.name));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    QLabel* name = makeLabel(source.name, TextSize::label, QFont::Normal, Palette::ink, false, row);
    name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    line->addWidget(name);
    line->addStretch(1);
    if (source.ours)
      line->addWidget(makeLabel("This Tarvel Display", TextSize::small, QFont::Normal, Palette::muted, false, row));
    p.sources->layout()->addWidget(row);
    row->show();
  }
}

void StatusView::updatePaired(bool first) {
  Parts& p = *parts_;
  if (first) {
    p.paired = sectionCard(p.neighbours, 8);
    p.paired->content()->addWidget(sectionTitle("Paired Macs", p.paired));
    p.clients = rowsHolder(p.paired, 8);
    p.paired->content()->addWidget(p.clients);
    p.neighbours->layout()->addWidget(p.paired);
  }
  p.paired->setVisible(!state_.clients.empty());
  if (p.shownClients == state_.clients) return;
  p.shownClients = state_.clients;
  clearLayout(p.clients->layout());
  for (const StatusState::Client& client : state_.clients) {
    auto* row = new QWidget(p.clients);
    row->setObjectName(QString::fromStdString("client:" + client.id));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    ElidedLabel* name = makeElidedLabel(TextSize::label, QFont::Normal, Palette::ink, row);
    name->setFullText(shownText(client.name));
    line->addWidget(name, 1);
    auto* forget = new QPushButton(QStringLiteral("Forget"), row);
    forget->setAutoDefault(false);
    line->addWidget(forget);
    connect(forget, &QPushButton::clicked, this, [this, client] { askToForget(client); });
    p.clients->layout()->addWidget(row);
    row->show();
  }
}

// A computer forgotten mid-show can't drive the display until someone pairs it again, so Forget asks
// first, naming it, and the answer is not where the button was: the question sits over the middle of
// the window and holds the window until answered, so a second click on the spot (a first that seemed
// not to take) can't reach the row that slid up under the pointer. "Cancel" is the default.
void StatusView::askToForget(const StatusState::Client& client) {
  if (forgetQuestion_) return;
  const QString name = QString::fromStdString(shownText(client.name));
  const QString id = QString::fromStdString(shownText(client.id));
  auto* question =
      new QMessageBox(QMessageBox::Question, QStringLiteral("Forget \u201c%1\u201d?").arg(name),
                      QStringLiteral("Forget \u201c%1\u201d (%2)?").arg(name, id), QMessageBox::NoButton, this);
  question->setObjectName(QStringLiteral("forgetQuestion"));
  question->setTextFormat(Qt::PlainText);
  question->setInformativeText(QStringLiteral(
      "Tarvel Lights and Tarvel Content on that computer can\u2019t drive this display until it pairs again."));
  QPushButton* forget = question->addButton(QStringLiteral("Forget"), QMessageBox::DestructiveRole);
  forget->setObjectName(QStringLiteral("forget"));
  QPushButton* cancel = question->addButton(QMessageBox::Cancel);
  question->setDefaultButton(cancel);
  question->setEscapeButton(cancel);
  question->setAttribute(Qt::WA_DeleteOnClose);
  question->setWindowModality(Qt::WindowModal);
  connect(question, &QMessageBox::buttonClicked, this, [this, forget, id = client.id](QAbstractButton* button) {
    if (button == forget && actions_.forget) actions_.forget(id);
  });
  forgetQuestion_ = question;
  question->open();
}

// --- The controller's view

StatusView::Build StatusView::Build::thisBuild() {
  return {QXDeckLinkIsBuilt(), QXNDIIsBuilt(), NDIRuntime::kDownloadPage};
}

StatusView::Actions statusActions(AppController& app) {
  StatusView::Actions actions;
  actions.setShowOutputs = [&app](bool on) { app.setShowOutputs(on); };
  actions.setInWindows = [&app](bool on) { app.setInWindows(on); };
  // These reach the engine, whose locks a change may hold for long: the controller makes them off
  // this thread.
  actions.clearMessage = [&app] { app.clearMessage(); };
  actions.changeSound = [&app](const DisplaySoundChange& change) { app.changeSound(change); };
  actions.pruneNow = [&app] { app.pruneNow(); };
  actions.lookForSources = [&app] { app.lookForSources(); };
  actions.forget = [&app](const std::string& id) {
    // Gone from memory at once; the file is written off this thread, and a failure shows in the window.
    if (const auto& pairing = app.pairing()) {
      for (const ControlPairing::Client& client : pairing->clients())
        if (client.id == id)
          Logger::control().notice("forgot " + logText(client.name) + " (" + logText(client.id) + ") by hand");
      pairing->forget(id);
    }
    app.refresh();
  };
  // The pairing card's buttons show their answer at once: only the pairing is read again.
  actions.letIn = [&app](const std::string& address) {
    // By the same wall clock as Resume pairing below.
    if (app.pairing() && app.engine()) app.pairing()->letIn(address, app.engine()->options().clock->now());
    app.refreshPairing();
  };
  // The row under the pointer stays while the operator aims at its Let in.
  actions.holdAsker = [&app](const std::string& address, bool held) {
    if (app.pairing()) app.pairing()->holdAsker(address, held);
  };
  actions.resumePairing = [&app] {
    // By the controller's wall clock, which judged the pause the window shows (there is none without
    // an engine: the control API runs only with one).
    if (app.pairing() && app.engine()) app.pairing()->resumePairing(app.engine()->options().clock->now());
    app.refreshPairing();
  };
  return actions;
}

void bindStatusView(StatusView& view, AppController& app, std::function<void(StatusState&)> extra) {
  auto update = [&view, &app, extra] {
    StatusState state;
    state.health = app.health();
    state.budgetPast = app.budgetPast();
    state.showOutputs = app.showOutputs();
    state.inWindows = app.inWindows();
    state.startError = app.startError();
    state.messages = app.messages();
    state.clearing = app.clearing();
    state.layout = app.layout();
    state.previews = app.previews();
    state.sound = app.sound();
    state.videos = app.videos();
    state.media = app.media();
    state.pruning = app.pruning();
    state.listening = app.listening();
    state.controlFailure = app.controlFailure();
    state.ndiSources = app.ndiSources();
    state.deckLinkDevices = app.deckLinkDevices();
    if (const auto& code = app.code())
      state.code = StatusState::PairingCode{code->code,   code->expiresAt,  code->requestedBy,
                                            code->askers, code->moreAskers, code->forAsker};
    for (const ControlPairing::Client& client : app.clients()) state.clients.push_back({client.id, client.name});
    state.pairingNote = app.pairingNote();
    state.pairingPaused = app.pairingPaused();
    state.pairingAskers = app.pairingAskers();
    state.pairingMoreAskers = app.pairingMoreAskers();
    state.pairingGaveWay = app.pairingGaveWay();
    if (extra) extra(state);
    view.setState(state);
  };
  for (auto signal :
       {&AppController::showOutputsChanged, &AppController::inWindowsChanged, &AppController::healthChanged,
        &AppController::layoutChanged, &AppController::previewsChanged, &AppController::mediaChanged,
        &AppController::pruningChanged, &AppController::soundChanged, &AppController::videosChanged,
        &AppController::messagesChanged, &AppController::codeChanged, &AppController::clientsChanged,
        &AppController::listeningChanged, &AppController::ndiSourcesChanged, &AppController::deckLinkDevicesChanged,
        &AppController::startErrorChanged})
    QObject::connect(&app, signal, &view, update);
  update();
}

}  // namespace tarvel

namespace tarvel {

StatusView* makeStatusView(AppController& app, QWidget* parent) {
  // The pairing's own clock, which its codes run out and its askers lapse on.
  auto wallNow = [&app] {
    if (const auto& engine = app.engine()) return engine->options().clock->now();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  auto* view = new StatusView(StatusView::Build::thisBuild(), statusActions(app), wallNow, parent);
  bindStatusView(*view, app);
  return view;
}

}  // namespace tarvel
