#include "app/StatusPairing.hpp"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <initializer_list>
#include <unordered_map>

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
  who_->setFullText(StatusText::pairingAsker(asker));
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

AskerRows::AskerRows(AskerRow::LetIn letIn, QWidget* parent, AskerRow::Hold hold)
    : QWidget(parent), letIn_(std::move(letIn)), hold_(std::move(hold)) {
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(2);
}

void AskerRows::set(const std::vector<ControlPairing::Asker>& askers, std::size_t count) {
  count = std::min(count, askers.size());
  std::unordered_map<std::string, AskerRow*> before;
  for (AskerRow* row : rows_) before.emplace(row->address(), row);
  std::vector<AskerRow*> rows;
  rows.reserve(count);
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
  for (const auto& [address, row] : before) delete row;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (layout_->indexOf(rows[i]) != static_cast<int>(i)) layout_->insertWidget(static_cast<int>(i), rows[i]);
    rows[i]->show();
  }
  rows_ = std::move(rows);
}

// --- The whole list

AskerList::AskerList(AskerRow::LetIn letIn, QWidget* parent, AskerRow::Hold hold) : QDialog(parent) {
  setObjectName(QStringLiteral("askerList"));
  setWindowTitle(QStringLiteral("Computers that ask to pair"));
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Palette::window);
  palette.setColor(QPalette::Base, Palette::window);
  palette.setColor(QPalette::WindowText, Palette::ink);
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
  connect(search_, &QLineEdit::textChanged, this, &AskerList::showMatches);
  column->addWidget(search_);
  auto* area = new QScrollArea(this);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->viewport()->setAutoFillBackground(false);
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
      holder, std::move(hold));
  stack->addWidget(rows_);
  stack->addStretch(1);
  area->setWidget(holder);
  column->addWidget(area, 1);
  rest_ = makeLabel("", TextSize::small, QFont::Normal, Palette::muted, true, this);
  rest_->hide();
  column->addWidget(rest_);
  more_ = makeLabel("", TextSize::small, QFont::Normal, Palette::muted, false, this);
  more_->hide();
  column->addWidget(more_);
  // Whoever opens the list is looking for one computer: typing goes to the search at once.
  search_->setFocus();
  resize(600, 480);
  showMatches();
}

void AskerList::set(const std::vector<ControlPairing::Asker>& askers, std::size_t more) {
  heading_->setFullText(StatusText::pairingHeading(
      askers.size() == 1 ? std::optional(askers.front().name) : std::nullopt, askers.size() + more));
  // Those past the pairing's bound aren't kept, so they have no row until they ask again.
  setLabelText(more_, more > 0 && !askers.empty() ? StatusText::pairingMoreAskers(more) : "");
  more_->setVisible(more > 0 && !askers.empty());
  // The window refreshes often; the search runs again only when the askers changed.
  if (askers == askers_) return;
  askers_ = askers;
  showMatches();
}

void AskerList::showMatches() {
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
  rows_->set(shown, shown.size());
  const std::optional<std::string> rest = StatusText::pairingListRest(matching, shown.size(), !wanted.isEmpty());
  setLabelText(rest_, rest.value_or(""));
  rest_->setVisible(rest.has_value());
}

// --- The card

PairingCard::PairingCard(Actions actions, std::function<double()> now, QWidget* parent)
    : CardFrame(16, parent), actions_(std::move(actions)), now_(std::move(now)) {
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
      this, actions_.hold);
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
  if (askers != askers_) {
    askers_ = askers;
    rows_->set(askers, kRowsShown);
  }
  moreAskers_ = more;
  askedFor_->setVisible(!askers.empty());
  rows_->setVisible(!askers.empty());
  const std::size_t offCard = askers.size() - rows_->size() + more;
  if (offCard > 0 && !askers.empty()) more_->setText(QString::fromStdString(StatusText::pairingMoreAskers(offCard)));
  more_->setVisible(offCard > 0 && !askers.empty());
  if (list_) {
    if (askers.empty())
      list_->close();
    else
      list_->set(askers, more);
  }

  for (QWidget* part : std::initializer_list<QWidget*>{code_, countdownText_}) part->setVisible(state.code.has_value());
  const std::optional<ControlPairing::Asker> forAsker = state.code ? state.code->forAsker : std::nullopt;
  if (forAsker) setLabelText(for_, StatusText::pairingCodeFor(*forAsker));
  for_->setVisible(forAsker.has_value());
  // One asker keeps the title the code's requester gives; two or more are counted, not named.
  std::optional<std::string> requestedBy = state.code ? state.code->requestedBy : std::nullopt;
  if (!state.code && askers.size() == 1) requestedBy = askers.front().name;
  title_->setFullText(StatusText::pairingHeading(requestedBy, askers.size() + more));
  if (!state.code) {
    expiresAt_.reset();
    countdown_.stop();
    // Without a code the askers still stand, each with its Let in, for their time: while paused, and
    // after Resume pairing too.
    setVisible(state.pairingNote.has_value() || state.pairingPaused || !askers.empty());
    return;
  }
  expiresAt_ = state.code->expiresAt;
  setLabelText(code_, StatusText::pairingCode(state.code->code));
  tick();
  show();
  if (!countdown_.isActive()) countdown_.start();
}

void PairingCard::tick() {
  if (!expiresAt_) return;
  setLabelText(countdownText_, StatusText::pairingCountdown(*expiresAt_, now_ ? now_() : 0));
}

void PairingCard::showList() {
  if (!list_) {
    list_ = new AskerList(
        [this](const std::string& address) {
          if (actions_.letIn) actions_.letIn(address);
        },
        window(), actions_.hold);
    list_->setAttribute(Qt::WA_DeleteOnClose);
    list_->set(askers_, moreAskers_);
  }
  list_->show();
  // Its rows were added while it was hidden: laid out now, so none shows squeezed for a frame.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  list_->raise();
  list_->activateWindow();
}

}  // namespace tarvel
