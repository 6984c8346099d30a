#include "app/StatusPairing.hpp"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <initializer_list>

#include "app/StatusView.hpp"

namespace tarvel {

namespace {

ElidedLabel* elidedLabel(double pixels, QFont::Weight weight, const QColor& color, QWidget* parent) {
  auto* label = new ElidedLabel(parent);
  label->setFont(uiFont(pixels, weight));
  setLabelColor(label, color);
  return label;
}

QLabel* statusLine(QWidget* parent) {
  return makeLabel("", TextSize::body, QFont::Normal, Palette::muted, true, parent);
}

}  // namespace

AskerRow::AskerRow(const ControlPairing::Asker& asker, LetIn letIn, QWidget* parent) : QWidget(parent) {
  setObjectName(QString::fromStdString("asker:" + asker.address));
  auto* line = new QHBoxLayout(this);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  ElidedLabel* who = elidedLabel(TextSize::small, QFont::Normal, Palette::ink, this);
  who->setFullText(StatusText::pairingAsker(asker));
  line->addWidget(who, 1);
  if (auto flag = StatusText::pairingAskerFlag(asker)) {
    ElidedLabel* warning = elidedLabel(TextSize::small, QFont::Normal, Palette::warning, this);
    warning->setFullText(*flag);
    line->addWidget(warning, 1);
  }
  letIn_ = new QPushButton(QStringLiteral("Let in"), this);
  letIn_->setObjectName(QString::fromStdString("letIn:" + asker.address));
  letIn_->setAutoDefault(false);
  letIn_->setToolTip(QStringLiteral("Shows a code for this computer alone, which the pause doesn\u2019t refuse."));
  connect(letIn_, &QPushButton::clicked, this, [letIn = std::move(letIn), address = asker.address] {
    if (letIn) letIn(address);
  });
  line->addWidget(letIn_, 0, Qt::AlignRight | Qt::AlignVCenter);
}

PairingCard::PairingCard(Actions actions, std::function<double()> now, QWidget* parent)
    : CardFrame(16, parent), actions_(std::move(actions)), now_(std::move(now)) {
  content()->setSpacing(6);
  hide();
  countdown_.setInterval(1000);
  connect(&countdown_, &QTimer::timeout, this, &PairingCard::tick);

  auto* heading = new QHBoxLayout;
  heading->setSpacing(8);
  // The requester's name comes from the network: one line, cut to the card's width.
  title_ = elidedLabel(TextSize::label, QFont::DemiBold, Palette::muted, this);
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
  askers_ = new QWidget(this);
  auto* rows = new QVBoxLayout(askers_);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(2);
  content()->addWidget(askers_);
  moreAskers_ = makeLabel("", TextSize::small, QFont::Normal, Palette::muted, false, this);
  content()->addWidget(moreAskers_);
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

void PairingCard::set(const StatusState& state) {
  // Paused, the card says so in the alert colour (the paired list not saved stays an explanation).
  setLabelText(note_, state.pairingNote.value_or(""));
  setLabelColor(note_, state.pairingPaused ? Palette::alert : Palette::muted);
  pausedGlyph_->setVisible(state.pairingPaused);
  noteRow_->setVisible(state.pairingNote.has_value());
  resume_->setVisible(state.pairingPaused);

  const std::vector<ControlPairing::Asker>& askers = state.code ? state.code->askers : state.pairingAskers;
  const std::size_t more = state.code ? state.code->moreAskers : state.pairingMoreAskers;
  if (shownAskers_ != askers) {
    shownAskers_ = askers;
    qDeleteAll(askers_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
    const std::vector<std::string> lines = StatusText::pairingAskers(askers, 0);
    if (!lines.empty()) {
      QLabel* label = makeLabel(lines.front(), TextSize::small, QFont::Normal, Palette::muted, false, askers_);
      askers_->layout()->addWidget(label);
      label->show();
    }
    for (const ControlPairing::Asker& asker : askers) {
      auto* row = new AskerRow(
          asker,
          [this](const std::string& address) {
            if (actions_.letIn) actions_.letIn(address);
          },
          askers_);
      askers_->layout()->addWidget(row);
      row->show();
    }
  }
  askers_->setVisible(!askers.empty());
  setLabelText(moreAskers_, more > 0 && !askers.empty() ? StatusText::pairingAskers(askers, more).back() : "");
  moreAskers_->setVisible(more > 0 && !askers.empty());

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

}  // namespace tarvel
