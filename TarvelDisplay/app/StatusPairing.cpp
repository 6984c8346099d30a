#include "app/StatusPairing.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <initializer_list>
#include <unordered_map>

#include "app/PointerPlace.hpp"
#include "app/StatusState.hpp"

namespace tarvel {

namespace {

const QString kLetIn = QStringLiteral("Let in");
const QString kLettingIn = QStringLiteral("Letting in\u2026");

}  // namespace

// --- One asker

AskerRow::AskerRow(const ControlPairing::Asker& asker, LetIn letIn, QWidget* parent, Hold hold)
    : QWidget(parent), address_(asker.address), action_(std::move(letIn)), hold_(std::move(hold)) {
  setObjectName(QString::fromStdString("asker:" + asker.address));
  auto* line = new QHBoxLayout(this);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  who_ = makeElidedLabel(TextSize::small, QFont::Normal, Palette::ink, this);
  line->addWidget(who_, 1);
  flag_ = makeElidedLabel(TextSize::small, QFont::Normal, Palette::warning, this);
  line->addWidget(flag_, 1);
  // Without flags, the room they would take: the lapses stand in a column beside the Let in buttons.
  line->addStretch(0);
  // As wide as its longest step and one line high, so a lapse that changes moves nothing: a widget of a
  // fixed size asks nothing of the layouts around it, where a new text would have the row, the card and
  // the window's column laid out again every time it ticks.
  lapse_ = makeElidedLabel(TextSize::small, QFont::Normal, Palette::muted, this);
  int lapseWidth = 0;
  for (const std::string& text : StatusText::pairingAskedAgoSamples())
    lapseWidth = std::max(lapseWidth, lapse_->fontMetrics().horizontalAdvance(QString::fromStdString(text)));
  lapse_->setFixedSize(lapseWidth + 2, lapse_->sizeHint().height());
  line->addWidget(lapse_);
  letIn_ = new QPushButton(kLettingIn, this);
  letIn_->setObjectName(QString::fromStdString("letIn:" + asker.address));
  letIn_->setAutoDefault(false);
  letIn_->setAccessibleDescription(
      QStringLiteral("Shows a code for this computer alone, which the pause doesn\u2019t refuse."));
  // As wide as its busy text, so the click's answer moves nothing.
  const int busyWidth = letIn_->sizeHint().width();
  letIn_->setText(kLetIn);
  letIn_->setFixedWidth(std::max(busyWidth, letIn_->sizeHint().width()));
  connect(letIn_, &QPushButton::clicked, this, &AskerRow::letIn);
  line->addWidget(letIn_, 0, Qt::AlignRight | Qt::AlignVCenter);
  set(asker);
}

void AskerRow::set(const ControlPairing::Asker& asker) {
  lastAskedAt_ = asker.lastAskedAt;
  if (departed_) {
    departed_ = false;
    setLabelColor(who_, Palette::ink);
    setLabelColor(flag_, Palette::warning);
    letIn_->setEnabled(true);
  }
  who_->setFullText(StatusText::pairingAsker(asker));
  // No wider than its text: the flags take what the name and address leave.
  who_->setMaximumWidth(who_->sizeHint().width());
  const std::optional<std::string> flag = StatusText::pairingAskerFlag(asker);
  flag_->setFullText(flag.value_or(""));
  flag_->setVisible(flag.has_value());
  const QString whom = QString::fromStdString(StatusText::pairingLetIn(asker));
  if (letIn_->accessibleName() != whom) {
    letIn_->setAccessibleName(whom);
    letIn_->setToolTip(whom);
  }
}

void AskerRow::enterEvent(QEnterEvent* event) {
  if (hold_) hold_(address_, true);
  QWidget::enterEvent(event);
}

void AskerRow::leaveEvent(QEvent* event) {
  if (hold_) hold_(address_, false);
  QWidget::leaveEvent(event);
}

void AskerRow::setListedFor(const QString& text) {
  // Its own tooltip would give way to the cut text's.
  lapse_->setHelp(text);
}

void AskerRow::showLapse(double now) {
  if (!departed_) lapse_->setFullText(StatusText::pairingAskedAgo(lastAskedAt_, now));
}

void AskerRow::depart(bool gaveWay) {
  // A row that gave way says so while its computer still asks; once it stops, it no longer asks.
  if (departed_ && gaveWay_ == gaveWay) return;
  gaveWay_ = gaveWay;
  const bool first = !departed_;
  departed_ = true;
  // Where its flags were: what it asked under no longer matters.
  flag_->setFullText(gaveWay ? StatusText::pairingGaveWay() : StatusText::pairingNoLongerAsks());
  if (!first) return;
  setLabelColor(flag_, Palette::muted);
  flag_->show();
  lapse_->setFullText("");
  setLabelColor(who_, Palette::muted);
  letIn_->setEnabled(false);
}

void AskerRow::letIn() {
  // Letting in may wait (it draws a code and tells the window); the click shows first: the button
  // reads busy and is painted now, not when the window's thread is next free. It keeps its focus
  // (a disabled button would hand it on and scroll the window).
  if (letIn_->text() == kLettingIn) return;
  letIn_->setText(kLettingIn);
  letIn_->setDown(true);
  letIn_->repaint();
  QPointer<AskerRow> self(this);
  if (action_) action_(address_);
  if (!self) return;
  letIn_->setDown(false);
  letIn_->setText(kLetIn);
}

// --- Rows of askers

AskerRows::AskerRows(AskerRow::LetIn letIn, std::function<double()> now, QWidget* parent, AskerRow::Hold hold)
    : QWidget(parent), letIn_(std::move(letIn)), hold_(std::move(hold)), now_(std::move(now)) {
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(2);
}

void AskerRows::set(const std::vector<ControlPairing::Asker>& askers, std::size_t count, bool holdStill) {
  count = std::min(count, askers.size());
  std::unordered_map<std::string, AskerRow*> before;
  for (AskerRow* row : rows_) before.emplace(row->address(), row);
  std::vector<AskerRow*> rows;
  rows.reserve(count);
  if (holdStill) {
    // Whatever stands under the pointer stays: the rows as they are, and newcomers after them.
    std::unordered_map<std::string, const ControlPairing::Asker*> asking;
    for (std::size_t i = 0; i < count; ++i) asking.emplace(askers[i].address, &askers[i]);
    for (AskerRow* row : rows_) {
      auto still = asking.find(row->address());
      if (still == asking.end()) {
        row->depart(gaveWay(row->address()));
      } else {
        row->set(*still->second);
        asking.erase(still);
      }
      rows.push_back(row);
    }
    before.clear();
    for (std::size_t i = 0; i < count; ++i)
      if (asking.contains(askers[i].address)) rows.push_back(new AskerRow(askers[i], letIn_, this, hold_));
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      auto kept = before.find(askers[i].address);
      if (kept == before.end()) {
        rows.push_back(new AskerRow(askers[i], letIn_, this, hold_));
        continue;
      }
      kept->second->set(askers[i]);
      rows.push_back(kept->second);
      before.erase(kept);
    }
  }
  for (const auto& [address, row] : before) delete row;
  const double now = now_ ? now_() : 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (layout_->indexOf(rows[i]) != static_cast<int>(i)) layout_->insertWidget(static_cast<int>(i), rows[i]);
    rows[i]->setListedFor(listedFor_);
    rows[i]->showLapse(now);
    rows[i]->show();
  }
  rows_ = std::move(rows);
}

void AskerRows::setGaveWay(std::vector<std::string> addresses) {
  gaveWay_ = std::move(addresses);
  for (AskerRow* row : rows_)
    if (row->departed()) row->depart(gaveWay(row->address()));
}

bool AskerRows::gaveWay(const std::string& address) const {
  return std::binary_search(gaveWay_.begin(), gaveWay_.end(), address);
}

void AskerRows::noteAsked(const std::vector<ControlPairing::Asker>& askers) {
  std::unordered_map<std::string, AskerRow*> shown;
  for (AskerRow* row : rows_)
    if (!row->departed()) shown.emplace(row->address(), row);
  for (const ControlPairing::Asker& asker : askers)
    if (auto row = shown.find(asker.address); row != shown.end()) row->second->set(asker);
  tick();
}

void AskerRows::tick() {
  const double now = now_ ? now_() : 0;
  for (AskerRow* row : rows_) row->showLapse(now);
}

void AskerRows::setListedFor(const std::string& text) {
  listedFor_ = QString::fromStdString(text);
  for (AskerRow* row : rows_) row->setListedFor(listedFor_);
}

std::size_t AskerRows::departed() const {
  return static_cast<std::size_t>(
      std::count_if(rows_.begin(), rows_.end(), [](const AskerRow* row) { return row->departed(); }));
}

// --- The whole list

AskerList::AskerList(AskerRow::LetIn letIn, std::function<double()> now, std::shared_ptr<const Clock> clock,
                     ClickGuard* guard, QWidget* parent, AskerRow::Hold hold)
    : QDialog(parent) {
  setObjectName(QStringLiteral("askerList"));
  setWindowTitle(QStringLiteral("Computers that ask to pair"));
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Palette::window);
  palette.setColor(QPalette::Base, Palette::window);
  palette.setColor(QPalette::WindowText, Palette::ink);
  palette.setColor(QPalette::Text, Palette::ink);
  palette.setColor(QPalette::PlaceholderText, Palette::muted);
  setPalette(palette);
  setAutoFillBackground(true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(18, 18, 18, 18);
  column->setSpacing(10);
  heading_ = makeElidedLabel(TextSize::label, QFont::DemiBold, Palette::muted, this);
  column->addWidget(heading_);
  search_ = new QLineEdit(this);
  search_->setObjectName(QStringLiteral("askerSearch"));
  search_->setPlaceholderText(QStringLiteral("Find by name or address"));
  search_->setAccessibleName(QStringLiteral("Find a computer that asks by name or address"));
  search_->setClearButtonEnabled(true);
  connect(search_, &QLineEdit::textChanged, this, [this] { showMatches(false); });
  column->addWidget(search_);
  area_ = new QScrollArea(this);
  area_->setFrameShape(QFrame::NoFrame);
  area_->setWidgetResizable(true);
  area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area_->viewport()->setAutoFillBackground(false);
  auto* holder = new QWidget;
  auto* stack = new QVBoxLayout(holder);
  stack->setContentsMargins(0, 0, 8, 0);
  rows_ = new AskerRows(
      [this, letIn = std::move(letIn)](const std::string& address) {
        QPointer<AskerList> self(this);
        if (letIn) letIn(address);
        // The code shows on the card, which the list would cover.
        if (self) close();
      },
      std::move(now), holder, std::move(hold));
  stack->addWidget(rows_);
  stack->addStretch(1);
  area_->setWidget(holder);
  column->addWidget(area_, 1);
  rest_ = makeLabel("", TextSize::small, QFont::Normal, Palette::muted, true, this);
  rest_->hide();
  column->addWidget(rest_);
  moreLine_ = makeLabel("", TextSize::small, QFont::Normal, Palette::muted, false, this);
  moreLine_->hide();
  column->addWidget(moreLine_);
  anchor_ = std::make_unique<PointerAnchor>(*area_, *stack, std::move(clock));
  if (guard) guard->watch(this);
  // Rows of computers that no longer ask go once the pointer is off them.
  area_->installEventFilter(this);
  // Whoever opens the list is looking for one computer: typing goes to the search at once.
  search_->setFocus();
  resize(600, 480);
  showMatches(false);
}

AskerList::~AskerList() = default;

void AskerList::set(const std::vector<ControlPairing::Asker>& askers, std::size_t more) {
  // Those past the pairing's bound aren't kept, so they have no row until they ask again.
  setLabelText(moreLine_, more > 0 && !askers.empty() ? StatusText::pairingMoreAskers(more) : "");
  moreLine_->setVisible(more > 0 && !askers.empty());
  const bool same = askers == askers_;
  askers_ = askers;
  more_ = more;
  // The window refreshes often; the search runs again only when the askers changed, not when one
  // asked again.
  if (same) {
    rows_->noteAsked(askers_);
    showHeading();
    return;
  }
  showMatches(true);
}

void AskerList::setGaveWay(std::vector<std::string> addresses) {
  rows_->setGaveWay(std::move(addresses));
}

void AskerList::tick() {
  rows_->tick();
}

void AskerList::setListedFor(const std::string& text) {
  rows_->setListedFor(text);
}

void AskerList::showHeading() {
  const std::size_t all = askers_.size() + more_;
  heading_->setFullText(
      search_->text().trimmed().isEmpty()
          ? StatusText::pairingHeading(askers_.size() == 1 ? std::optional(askers_.front().name) : std::nullopt, all)
          : StatusText::pairingListHeading(matching_, all));
}

void AskerList::showMatches(bool refresh) {
  const QString wanted = search_->text().trimmed();
  std::vector<ControlPairing::Asker> shown;
  std::size_t matching = 0;
  if (wanted.isEmpty()) {
    matching = askers_.size();
    shown.assign(askers_.begin(), askers_.begin() + static_cast<std::ptrdiff_t>(std::min(matching, kRowsShown)));
  } else {
    for (const ControlPairing::Asker& asker : askers_) {
      // The row's own text: the name and the address as the operator reads them.
      if (!QString::fromStdString(StatusText::pairingAsker(asker)).contains(wanted, Qt::CaseInsensitive)) continue;
      if (++matching <= kRowsShown) shown.push_back(asker);
    }
  }
  matching_ = matching;
  // The rows hold still under the pointer while the pairing changes them, up to as many gone rows as
  // the list shows (a crowd coming and going would grow it without end); what the operator types shows
  // at once, in the pairing's order.
  const PointerAnchor::Mark mark = anchor_->before();
  rows_->set(shown, shown.size(), refresh && mark.pointerIn && rows_->departed() < kRowsShown);
  layOutColumnNow(*area_);
  anchor_->after(mark);
  showHeading();
  const std::optional<std::string> rest = StatusText::pairingListRest(matching, shown.size(), !wanted.isEmpty());
  setLabelText(rest_, rest.value_or(""));
  rest_->setVisible(rest.has_value());
}

bool AskerList::eventFilter(QObject* watched, QEvent* event) {
  // Once the leave is dealt: the rows it goes through may be the ones to go.
  if (watched == area_ && event->type() == QEvent::Leave && rows_->departed() > 0)
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (!area_->underMouse() && rows_->departed() > 0) showMatches(false);
        },
        Qt::QueuedConnection);
  return QDialog::eventFilter(watched, event);
}

// --- The card

PairingCard::PairingCard(Actions actions, std::function<double()> now, std::shared_ptr<const Clock> clock,
                         ClickGuard* guard, QWidget* parent)
    : CardFrame(16, parent),
      actions_(std::move(actions)),
      now_(std::move(now)),
      clock_(std::move(clock)),
      guard_(guard) {
  content()->setSpacing(6);
  hide();
  countdown_.setInterval(1000);
  connect(&countdown_, &QTimer::timeout, this, &PairingCard::tick);

  auto* heading = new QHBoxLayout;
  heading->setSpacing(8);
  // The requester's name comes from the network: one line, cut to the card's width.
  title_ = makeElidedLabel(TextSize::label, QFont::DemiBold, Palette::muted, this);
  heading->addWidget(title_, 1);
  resume_ = new QPushButton(QStringLiteral("Resume pairing"), this);
  resume_->setObjectName(QStringLiteral("resumePairing"));
  resume_->setAutoDefault(false);
  resume_->setToolTip(QStringLiteral("Lets other computers pair again now."));
  QSizePolicy keepsItsPlace = resume_->sizePolicy();
  keepsItsPlace.setRetainSizeWhenHidden(true);
  resume_->setSizePolicy(keepsItsPlace);
  connect(resume_, &QPushButton::clicked, this, [this] {
    if (actions_.resume) actions_.resume();
  });
  heading->addWidget(resume_, 0, Qt::AlignRight | Qt::AlignVCenter);
  content()->addLayout(heading);
  // Any computer may give a sibling's name, so each asker shows with its address.
  askedFor_ = makeLabel(StatusText::pairingAskedFor(), TextSize::small, QFont::Normal, Palette::muted, false, this);
  askedFor_->hide();
  content()->addWidget(askedFor_);
  rows_ = new AskerRows(
      [this](const std::string& address) {
        if (actions_.letIn) actions_.letIn(address);
      },
      now_, this, actions_.hold);
  rows_->hide();
  content()->addWidget(rows_);
  more_ = new QPushButton(this);
  more_->setObjectName(QStringLiteral("moreAskers"));
  more_->setFlat(true);
  more_->setAutoDefault(false);
  more_->setCursor(Qt::PointingHandCursor);
  more_->setFont(uiFont(TextSize::small));
  QPalette link = more_->palette();
  link.setColor(QPalette::ButtonText, Palette::accent);
  more_->setPalette(link);
  more_->setToolTip(QStringLiteral("Lists every computer that asks, each with its Let in button."));
  more_->hide();
  connect(more_, &QPushButton::clicked, this, &PairingCard::showList);
  content()->addWidget(more_, 0, Qt::AlignLeft);
  // Where a code would show.
  nextStep_ = statusLine(this);
  nextStep_->hide();
  content()->addWidget(nextStep_);
  code_ = makeLabel("", TextSize::code, QFont::Bold, Palette::accent, false, this);
  code_->setFont(uiFont(TextSize::code, QFont::Bold, true));
  code_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  content()->addWidget(code_);
  for_ = statusLine(this);
  content()->addWidget(for_);
  countdownText_ = statusLine(this);
  content()->addWidget(countdownText_);
  noteRow_ = new QWidget(this);
  auto* noteRow = new QHBoxLayout(noteRow_);
  noteRow->setContentsMargins(0, 0, 0, 0);
  noteRow->setSpacing(8);
  pausedGlyph_ = new SymbolGlyph(StatusPill::Symbol::alert, Palette::alert, 16, noteRow_);
  noteRow->addWidget(pausedGlyph_, 0, Qt::AlignTop);
  note_ = statusLine(noteRow_);
  noteRow->addWidget(note_, 1);
  content()->addWidget(noteRow_);
}

PairingCard::~PairingCard() {
  if (list_) delete list_.data();
}

void PairingCard::set(const StatusState& state) {
  // Paused, the card says so in the alert colour (the paired list not saved stays an explanation).
  setLabelText(note_, state.pairingNote.value_or(""));
  setLabelColor(note_, state.pairingPaused ? Palette::alert : Palette::muted);
  pausedGlyph_->setVisible(state.pairingPaused);
  noteRow_->setVisible(state.pairingNote.has_value());
  resume_->setVisible(state.pairingPaused);

  const std::vector<ControlPairing::Asker>& askers = state.code ? state.code->askers : state.pairingAskers;
  const std::size_t more = state.code ? state.code->moreAskers : state.pairingMoreAskers;
  // While the general code shows, everyone who asked for it stays listed with it.
  listedFor_ = StatusText::pairingListedFor(state.code && !state.code->forAsker);
  rows_->setListedFor(listedFor_);
  // The same askers may have asked again, which only the rows' lapses show.
  askers_ = askers;
  gaveWay_ = state.pairingGaveWay;
  rows_->setGaveWay(gaveWay_);
  moreAskers_ = more;
  showRows(pointerOn());
  if (list_) {
    list_->setListedFor(listedFor_);
    if (askers.empty()) {
      list_->close();
    } else {
      list_->setGaveWay(gaveWay_);
      list_->set(askers, more);
    }
  }

  for (QWidget* part : std::initializer_list<QWidget*>{code_, countdownText_}) part->setVisible(state.code.has_value());
  const std::optional<ControlPairing::Asker> forAsker = state.code ? state.code->forAsker : std::nullopt;
  if (forAsker) setLabelText(for_, StatusText::pairingCodeFor(*forAsker));
  for_->setVisible(forAsker.has_value());
  // One asker keeps the title the code's requester gives; two or more are counted, not named.
  std::optional<std::string> requestedBy = state.code ? state.code->requestedBy : std::nullopt;
  if (!state.code && askers.size() == 1) requestedBy = askers.front().name;
  title_->setFullText(StatusText::pairingHeading(requestedBy, askers.size() + more));
  // Without a code the askers still stand, each with its Let in, for their time: while paused, and
  // after Resume pairing too, when the operator is told what comes next.
  const bool nextStep = !state.code && !state.pairingPaused && !askers.empty();
  if (nextStep) setLabelText(nextStep_, StatusText::pairingNextStep(askers.size()));
  nextStep_->setVisible(nextStep);
  // The countdown and the askers' lapses are redrawn every second.
  if (state.code || !askers.empty()) {
    if (!countdown_.isActive()) countdown_.start();
  } else {
    countdown_.stop();
  }
  if (!state.code) {
    expiresAt_.reset();
    setVisible(state.pairingNote.has_value() || state.pairingPaused || !askers.empty());
    return;
  }
  expiresAt_ = state.code->expiresAt;
  setLabelText(code_, StatusText::pairingCode(state.code->code));
  tick();
  show();
}

void PairingCard::showRows(bool holdStill) {
  // Up to as many gone rows as the card shows: a crowd coming and going would grow it without end.
  rows_->set(askers_, kRowsShown, holdStill && rows_->departed() < kRowsShown);
  askedFor_->setVisible(!askers_.empty());
  rows_->setVisible(!askers_.empty());
  const std::size_t offCard = askers_.size() - (rows_->size() - rows_->departed()) + moreAskers_;
  if (offCard > 0 && !askers_.empty()) more_->setText(QString::fromStdString(StatusText::pairingMoreAskers(offCard)));
  more_->setVisible(offCard > 0 && !askers_.empty());
}

bool PairingCard::pointerOn() const {
  if (!isVisible()) return false;
  const QWidget* under = PointerPlace::ofApplication().widgetUnder();
  return under && (under == this || isAncestorOf(under));
}

void PairingCard::closeUp() {
  if (rows_->departed() > 0 && !pointerOn()) showRows(false);
}

void PairingCard::leaveEvent(QEvent* event) {
  CardFrame::leaveEvent(event);
  // Once the leave is dealt: the rows it goes through may be the ones to go.
  if (rows_->departed() > 0)
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (rows_->departed() > 0 && !pointerOn()) emit rowsMayClose();
        },
        Qt::QueuedConnection);
}

bool PairingCard::askedAgain(const StatusState& was, const StatusState& state) {
  const auto& before = was.code ? was.code->askers : was.pairingAskers;
  const auto& now = state.code ? state.code->askers : state.pairingAskers;
  return before.size() == now.size() && !std::equal(before.begin(), before.end(), now.begin(),
                                                    [](const ControlPairing::Asker& a, const ControlPairing::Asker& b) {
                                                      return a.lastAskedAt == b.lastAskedAt;
                                                    });
}

void PairingCard::tick() {
  const double now = now_ ? now_() : 0;
  if (expiresAt_) setValueText(countdownText_, StatusText::pairingCountdown(*expiresAt_, now));
  rows_->tick();
  if (list_) list_->tick();
}

void PairingCard::showList() {
  if (!list_) {
    list_ = new AskerList(
        [this](const std::string& address) {
          if (actions_.letIn) actions_.letIn(address);
        },
        now_, clock_, guard_, window(), actions_.hold);
    list_->setAttribute(Qt::WA_DeleteOnClose);
    list_->setGaveWay(gaveWay_);
    list_->setListedFor(listedFor_);
    list_->set(askers_, moreAskers_);
  }
  list_->show();
  // Its rows were added while it was hidden: laid out now, so none shows squeezed for a frame.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  list_->raise();
  list_->activateWindow();
}

}  // namespace tarvel
