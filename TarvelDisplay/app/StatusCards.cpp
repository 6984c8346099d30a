/*
 * Builds three status cards whose labels start empty and are filled by set(), which can be called
 * again with each new report. The output card just displays; the message card adds one button that
 * calls back. The sound card works in both directions: its controls send changes through change_,
 * and set() writes the next report into the same controls with their signals blocked, so a report
 * does not go back out as a change. It keeps the last report, choices and videos, both to compare
 * with new ones and for its signal handlers.
 */
#include "app/StatusCards.hpp"

#include <QComboBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace tarvel {

// --- Output card

OutputPicture::OutputPicture(QWidget* parent) : QWidget(parent) {
  // Square until the first set() brings the output's real size.
  setFixedSize(tileSize(1, 1));
}

QSize OutputPicture::tileSize(int64_t width, int64_t height) {
  // Sides below 1 count as 1, so an output of 0 by 0 gives a square and nothing divides by zero. A
  // 2304 by 768 output gets a tile a third as high as it is wide.
  double aspect = static_cast<double>(std::max<int64_t>(width, 1)) / static_cast<double>(std::max<int64_t>(height, 1));
  // The cap keeps extremely tall outputs within a size a widget can have, and the value within int
  // when it is rounded.
  double tall = std::min(kTileWidth / aspect, 16384.0);
  return {kTileWidth, std::max(1, static_cast<int>(std::lround(tall)))};
}

void OutputPicture::set(int64_t width, int64_t height, const std::optional<QImage>& preview) {
  QSize size = tileSize(width, height);
  if (size != this->size()) setFixedSize(size);
  setPicture(preview);
}

void OutputPicture::setPicture(const std::optional<QImage>& preview) {
  // Compares cache keys, not pixels: copies sharing one image count as the same and cost no
  // repaint, while an equal picture in a separate QImage is drawn again.
  bool same = preview_.has_value() == preview.has_value() && (!preview || preview_->cacheKey() == preview->cacheKey());
  if (same) return;
  preview_ = preview;
  update();
}

void OutputPicture::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  QRectF box = QRectF(rect());
  QPainterPath clip;
  clip.addRoundedRect(box, 6, 6);
  // Clipping rounds the corners of the black ground and the picture alike. It is switched off
  // before the border, which would otherwise be cut along its outer edge.
  painter.setClipPath(clip);
  painter.fillRect(box, Qt::black);
  if (preview_ && !preview_->isNull()) {
    // The image is stretched to the whole box without keeping its own ratio; the box already has
    // the output's ratio from tileSize().
    painter.drawImage(box, *preview_);
  } else {
    painter.setPen(Palette::muted);
    painter.setFont(uiFont(TextSize::small));
    painter.drawText(box, Qt::AlignCenter, QStringLiteral("No frame yet"));
  }
  painter.setClipping(false);
  painter.setPen(QPen(Palette::line, 1));
  painter.setBrush(Qt::NoBrush);
  // Moving in by half a pixel puts the one-pixel line on whole pixels, so it is not smeared over
  // two.
  painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
}

OutputCard::OutputCard(QWidget* parent) : CardFrame(12, parent) {
  auto* row = new QHBoxLayout;
  row->setSpacing(14);
  content()->addLayout(row);
  picture_ = new OutputPicture(this);
  row->addWidget(picture_, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(6);
  name_ = makeLabel("", TextSize::name, QFont::DemiBold, Palette::ink, false, this);
  summary_ = makeLabel("", TextSize::body, QFont::Normal, Palette::muted, true, this);
  pill_ = new StatusPill(this);
  detail_ = makeLabel("", TextSize::body, QFont::Normal, Palette::muted, true, this);
  detail_->hide();
  column->addWidget(name_);
  column->addWidget(summary_);
  column->addWidget(pill_, 0, Qt::AlignLeft);
  column->addWidget(detail_);
  column->addStretch(1);
  row->addLayout(column, 1);
}

// Tells, without changing the card, whether set() would keep the summary in the room it has now.
// Just the summary is measured; a detail line that appears or goes is not considered.
bool OutputCard::showsInPlace(const ScreenOutput& output, const std::optional<DisplayHealth::Output>& health) const {
  return takesTheSameRoom(summary_, QString::fromStdString(StatusText::outputSummary(output, health)));
}

void OutputCard::set(const ScreenOutput& output, const std::optional<DisplayHealth::Output>& health,
                     const std::optional<QImage>& preview) {
  picture_->set(output.size.width, output.size.height, preview);
  setLabelText(name_, output.name);
  setValueText(summary_, StatusText::outputSummary(output, health));
  StatusText::Pill pill = StatusText::outputPill(health);
  pill_->set(pill.level, pill.text);
  bool hasDetail = health && health->detail;
  // Without a detail the label keeps its old text and is merely hidden, so the text must be set
  // before the label is shown again.
  if (hasDetail) setLabelText(detail_, *health->detail);
  detail_->setVisible(hasDetail);
}

// --- Message card

MessageCard::MessageCard(std::function<void()> clear, QWidget* parent)
    : CardFrame(16, parent), clear_(std::move(clear)) {
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  content()->addLayout(row);
  auto* column = new QVBoxLayout;
  column->setSpacing(4);
  column->addWidget(makeLabel("On stage", TextSize::label, QFont::DemiBold, Palette::muted, false, this));
  text_ = makeLabel("", TextSize::name, QFont::DemiBold, Palette::ink, true, this);
  sent_ = makeLabel("", TextSize::body, QFont::Normal, Palette::muted, true, this);
  note_ = makeLabel("", TextSize::body, QFont::Normal, Palette::warning, true, this);
  note_->hide();
  column->addWidget(text_);
  column->addWidget(sent_);
  column->addWidget(note_);
  row->addLayout(column, 1);
  clearButton_ = new QPushButton(QStringLiteral("Clear"), this);
  clearButton_->setToolTip(QStringLiteral("Take the message off the stage\u2019s screens"));
  // Keeps the Return key from pressing the button if the card sits in a dialog.
  clearButton_->setAutoDefault(false);
  row->addWidget(clearButton_, 0, Qt::AlignTop);
  QObject::connect(clearButton_, &QPushButton::clicked, this, [this] {
    if (clear_) clear_();
  });
}

void MessageCard::set(const ScreenMessage& message, const std::optional<std::string>& note) {
  setLabelText(text_, message.text);
  setLabelText(sent_, StatusText::sentLine(message));
  if (note) setLabelText(note_, *note);
  note_->setVisible(note.has_value());
}

// A disabled button sends no clicks, so the clear callback cannot run again until this is called
// with false.
void MessageCard::setClearing(bool clearing) {
  clearButton_->setEnabled(!clearing);
}

// --- Sound card

namespace {

// The row labels' column: 160 wide, or as wide as the longest label in the window's font, so each
// stays on one line and the controls line up.
int rowLabelWidth() {
  QFontMetrics metrics(uiFont(TextSize::label));
  int widest = 0;
  // These texts must match the ones given to rowLabel() in the SoundCard constructor. A longer
  // label missing from this list could be cut off. The extra pixel is room for rounding: a widest
  // text of 171 gives a column of 172, one of 120 gives 160.
  for (const char* text : {"Goes to", "Level", "Later than the picture"})
    widest = std::max(widest, metrics.horizontalAdvance(QString::fromUtf8(text)) + 1);
  return std::max(160, widest);
}

QLabel* rowLabel(const char* text, QWidget* parent) {
  QLabel* label = makeLabel(text, TextSize::label, QFont::Normal, Palette::muted, false, parent);
  label->setFixedWidth(rowLabelWidth());
  return label;
}

QLabel* valueText(QWidget* parent) {
  QLabel* label = makeLabel("", TextSize::body, QFont::Normal, Palette::ink, false, parent);
  label->setFont(uiFont(TextSize::body, QFont::Normal, true));
  // The fixed width keeps the slider beside it from changing length as the number gains or loses
  // digits.
  label->setFixedWidth(60);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  return label;
}

QSlider* slider(int minimum, int maximum, QWidget* parent) {
  auto* slider = new FocusWheelSlider(Qt::Horizontal, parent);
  slider->setRange(minimum, maximum);
  slider->setMaximumWidth(220);
  slider->setMinimumWidth(120);
  return slider;
}

int sliderPosition(double value, int minimum, int maximum) {
  // NaN passes through clamp and has no defined rounding, so it goes to the minimum, as do both
  // infinities. Otherwise the value is limited first: with -60 to 0, a level of 3 gives 0 and -6.5
  // rounds away from zero to -7.
  if (!std::isfinite(value)) return minimum;
  return static_cast<int>(std::lround(std::clamp(value, static_cast<double>(minimum), static_cast<double>(maximum))));
}

}  // namespace

SoundCard::SoundCard(Change change, QWidget* parent) : CardFrame(16, parent), change_(std::move(change)) {
  QVBoxLayout* column = content();
  column->setSpacing(10);

  auto* header = new QHBoxLayout;
  header->addWidget(makeLabel("Sound", TextSize::label, QFont::DemiBold, Palette::muted, false, this));
  header->addStretch(1);
  pill_ = new StatusPill(this);
  header->addWidget(pill_);
  column->addLayout(header);

  auto* outputRow = new QHBoxLayout;
  outputRow->setSpacing(10);
  outputRow->addWidget(rowLabel("Goes to", this));
  picker_ = new FocusWheelComboBox(this);
  picker_->setMaximumWidth(260);
  picker_->setAccessibleName(QStringLiteral("Goes to"));
  outputRow->addWidget(picker_, 1);
  outputRow->addStretch(0);
  column->addLayout(outputRow);

  auto* levelRow = new QHBoxLayout;
  levelRow->setSpacing(10);
  levelRow->addWidget(rowLabel("Level", this));
  // The ranges of this slider and the delay slider appear again in the release handlers and in
  // set(); they have to be changed together.
  level_ = slider(-60, 0, this);
  levelText_ = valueText(this);
  levelRow->addWidget(level_, 1);
  levelRow->addWidget(levelText_);
  levelRow->addStretch(0);
  column->addLayout(levelRow);

  auto* delayRow = new QHBoxLayout;
  delayRow->setSpacing(10);
  delayRow->addWidget(rowLabel("Later than the picture", this));
  delay_ = slider(0, 500, this);
  delayText_ = valueText(this);
  delayRow->addWidget(delay_, 1);
  delayRow->addWidget(delayText_);
  delayRow->addStretch(0);
  column->addLayout(delayRow);

  column->addWidget(
      makeLabel(StatusText::kSoundExplanation, TextSize::body, QFont::Normal, Palette::muted, true, this));
  detail_ = makeLabel("", TextSize::body, QFont::Normal, Palette::muted, true, this);
  detail_->hide();
  column->addWidget(detail_);
  videoRows_ = new QWidget(this);
  auto* rows = new QVBoxLayout(videoRows_);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(10);
  videoRows_->hide();
  column->addWidget(videoRows_);

  // Only the user's own moves reach here: the card sets its widgets with their signals blocked.
  QObject::connect(picker_, &QComboBox::activated, this, [this](int index) {
    // Items are added in the order of choices_, so the item's index finds its value there.
    if (index < 0 || static_cast<size_t>(index) >= choices_.size() || !change_) return;
    change_(DisplaySoundChange{.output = choices_[static_cast<size_t>(index)].value});
  });
  QObject::connect(level_, &QSlider::valueChanged, this, [this](int value) {
    if (change_) change_(DisplaySoundChange{.level = StatusText::levelToSend(value)});
  });
  QObject::connect(delay_, &QSlider::valueChanged, this, [this](int value) {
    if (change_) change_(DisplaySoundChange{.offset = StatusText::offsetToSend(value)});
  });
  // A released handle goes to the last report's value (reports that came while it was held were
  // not shown on it).
  QObject::connect(level_, &QSlider::sliderReleased, this, [this] {
    // Blocked so that the return is not sent as another change. Say the last report was -6 and the
    // user drags to -10: -10 is sent, and the handle shows -6 until a report brings the new level.
    QSignalBlocker quiet(level_);
    level_->setValue(sliderPosition(sound_.level, -60, 0));
  });
  QObject::connect(delay_, &QSlider::sliderReleased, this, [this] {
    QSignalBlocker quiet(delay_);
    delay_->setValue(sliderPosition(sound_.offset, 0, 500));
  });
}

void SoundCard::set(const DisplaySound& sound, const std::vector<ScreenVideoState>& videos) {
  // Stored before anything else, even while a slider is held, because the release handlers read
  // it.
  sound_ = sound;
  StatusText::Pill pill = StatusText::soundPill(sound.state);
  pill_->set(pill.level, pill.text);

  std::vector<StatusText::Choice> choices = StatusText::soundChoices(sound);
  std::string selected = sound.output.value_or("");
  {
    QSignalBlocker quiet(picker_);
    // Refilling clears the picker's selection, so it happens just when the choices differ from
    // those listed.
    if (choices != choices_) {
      choices_ = std::move(choices);
      picker_->clear();
      for (const StatusText::Choice& choice : choices_) picker_->addItem(QString::fromStdString(choice.text));
      // With nothing listed (no sound server answers) the one item is what is already selected: a
      // picker that offers no choice doesn't pretend to.
      picker_->setEnabled(choices_.size() > 1);
    }
    // The chosen output is among the items by construction; the last match is the "(not here)" one
    // only when no output has that name.
    for (size_t i = 0; i < choices_.size(); ++i)
      if (choices_[i].value == selected) {
        if (picker_->currentIndex() != static_cast<int>(i)) picker_->setCurrentIndex(static_cast<int>(i));
        break;
      }
  }

  // A slider the user holds stays under the user's hand; the next refresh after the release
  // brings it to the engine's value.
  if (!level_->isSliderDown()) {
    QSignalBlocker quiet(level_);
    level_->setValue(sliderPosition(sound.level, -60, 0));
  }
  if (!delay_->isSliderDown()) {
    QSignalBlocker quiet(delay_);
    delay_->setValue(sliderPosition(sound.offset, 0, 500));
  }
  // The texts follow the report even while a handle is held, so text and handle can differ during
  // a drag.
  setLabelText(levelText_, StatusText::levelText(sound.level));
  setLabelText(delayText_, StatusText::delayText(sound.offset));

  if (sound.detail) {
    setLabelText(detail_, *sound.detail);
    setLabelColor(detail_, sound.state == DisplaySound::State::ready ? Palette::muted : Palette::warning);
  }
  detail_->setVisible(sound.detail.has_value());

  // Equal lists leave the rows alone. On a first call without videos nothing is done here, and the
  // rows stay hidden as the constructor left them.
  if (videos_ != videos) {
    videos_ = videos;
    QLayout* rows = videoRows_->layout();
    // takeAt() hands over the layout item but not its widget, so both are deleted, the widget
    // first because it is reached through the item.
    while (QLayoutItem* item = rows->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    for (const ScreenVideoState& video : videos) {
      auto* row = new QWidget(videoRows_);
      row->setObjectName(QString::fromStdString("video:" + video.play));
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(0, 0, 0, 0);
      line->setSpacing(6);
      QColor color = video.problem ? Palette::alert : Palette::ink;
      line->addWidget(
          new SymbolGlyph(video.audible ? StatusPill::Symbol::speaker : StatusPill::Symbol::speakerOff, color, 15, row),
          0, Qt::AlignTop);
      line->addWidget(makeLabel(StatusText::videoLine(video), TextSize::body, QFont::Normal, color, true, row), 1);
      rows->addWidget(row);
      // A child added to a parent that is already visible starts hidden, so it is shown
      // explicitly.
      row->show();
    }
    videoRows_->setVisible(!videos.empty());
  }
}

}  // namespace tarvel
