#include "app/StatusPieces.hpp"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHash>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <cmath>

namespace tarvel {

QColor levelColor(StatusLevel level) {
  switch (level) {
    case StatusLevel::ok:
      return Palette::ok;
    case StatusLevel::warning:
      return Palette::warning;
    case StatusLevel::alert:
      return Palette::alert;
    case StatusLevel::idle:
      return Palette::idle;
  }
  return Palette::idle;
}

QFont uiFont(double pixels, QFont::Weight weight, bool monospaced) {
  QFont font(monospaced ? QStringLiteral("DejaVu Sans Mono") : QStringLiteral("DejaVu Sans"));
  font.setStyleHint(monospaced ? QFont::Monospace : QFont::SansSerif);
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(pixels))));
  font.setWeight(weight);
  return font;
}

void setLabelColor(QLabel* label, const QColor& color) {
  QPalette palette = label->palette();
  if (palette.color(QPalette::WindowText) == color) return;
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::Text, color);
  label->setPalette(palette);
}

void setLabelText(QLabel* label, const std::string& text) {
  QString value = QString::fromStdString(text);
  if (label->text() != value) label->setText(value);
}

bool takesTheSameRoom(const QLabel* label, const QString& text) {
  const QString shown = label->text();
  if (shown == text) return true;
  if (shown.size() != text.size()) return false;
  const QFontMetricsF metrics(label->font());
  for (qsizetype i = 0; i < text.size(); ++i)
    if (shown[i] != text[i] && !(shown[i].isDigit() && text[i].isDigit() &&
                                 metrics.horizontalAdvance(shown[i]) == metrics.horizontalAdvance(text[i])))
      return false;
  // Kerning around a figure would show here.
  return metrics.horizontalAdvance(shown) == metrics.horizontalAdvance(text);
}

QLabel* makeLabel(const std::string& text, double pixels, QFont::Weight weight, const QColor& color, bool wraps,
                  QWidget* parent) {
  QLabel* label = wraps ? new WrappedLabel(parent) : new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setFont(uiFont(pixels, weight));
  label->setText(QString::fromStdString(text));
  setLabelColor(label, color);
  return label;
}

QLabel* statusLine(QWidget* parent) {
  return makeLabel("", TextSize::body, QFont::Normal, Palette::muted, true, parent);
}

namespace {

std::uint64_t wrappedMeasurements = 0;  // main thread only, as every widget

// What decides a plain wrapped label's measures besides its text.
struct MeasureKey {
  QString text;
  QString family;
  int pixelSize;
  int weight;
  int alignment;
  int maximumWidth;
  int measure;  // a width, or one of WrappedLabel's hints
  bool operator==(const MeasureKey&) const = default;
};

size_t qHash(const MeasureKey& key, size_t seed = 0) {
  return qHashMulti(seed, key.text, key.family, key.pixelSize, key.weight, key.alignment, key.maximumWidth,
                    key.measure);
}

// The measures of plain wrapped labels, by text and font. Bounded: emptied when full (a window shows a
// few hundred distinct texts at most).
QHash<MeasureKey, QSize>& sharedMeasures() {
  static QHash<MeasureKey, QSize> measures;
  return measures;
}
constexpr qsizetype kSharedMeasures = 4096;

}  // namespace

WrappedLabel::WrappedLabel(QWidget* parent) : QLabel(parent) {
  // Word wrap makes the label's height follow its width (a size policy set later would drop that).
  setWordWrap(true);
}

std::uint64_t WrappedLabel::measurements() {
  return wrappedMeasurements;
}

int WrappedLabel::heightForWidth(int width) const {
  return measured(width).height();
}

QSize WrappedLabel::sizeHint() const {
  return measured(static_cast<int>(Measure::sizeHint));
}

QSize WrappedLabel::minimumSizeHint() const {
  return measured(static_cast<int>(Measure::minimumSizeHint));
}

QSize WrappedLabel::measured(int measure) const {
  // setText() is not virtual: the text is compared here instead (the same text shares its data, so
  // an unchanged one costs a pointer comparison).
  if (!measured_.isSharedWith(text())) {
    measured_ = text();
    fits_.fill({});
  }
  const int aligned = static_cast<int>(alignment()), widest = maximumWidth();
  for (const Fit& fit : fits_)
    if (fit.known && fit.measure == measure && fit.alignment == aligned && fit.maximumWidth == widest) return fit.size;
  Fit& fit = fits_[nextFit_];
  nextFit_ = (nextFit_ + 1) % fits_.size();
  fit = {measure, aligned, widest, shared(measure), true};
  return fit.size;
}

QSize WrappedLabel::shared(int measure) const {
  auto measuring = [&] {
    ++wrappedMeasurements;
    if (measure == static_cast<int>(Measure::sizeHint)) return QLabel::sizeHint();
    if (measure == static_cast<int>(Measure::minimumSizeHint)) return QLabel::minimumSizeHint();
    return QSize(-1, QLabel::heightForWidth(measure));
  };
  // Selectable text is measured by a text document, and margins, an indent or a frame are the label's
  // own: such a label keeps its measures to itself.
  bool plain = textFormat() == Qt::PlainText &&
               !(textInteractionFlags() & (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard)) &&
               margin() == 0 && indent() < 0 && frameWidth() == 0 && contentsMargins().isNull() && !buddy();
  if (!plain) return measuring();
  const QFont& shown = font();
  MeasureKey key{text(), shown.family(), shown.pixelSize(), shown.weight(), int(alignment()), maximumWidth(), measure};
  QHash<MeasureKey, QSize>& measures = sharedMeasures();
  if (auto found = measures.constFind(key); found != measures.cend()) return *found;
  if (measures.size() >= kSharedMeasures) measures.clear();
  QSize size = measuring();
  measures.insert(key, size);
  return size;
}

void WrappedLabel::changeEvent(QEvent* event) {
  // The height follows the font and the contents' margins as well as the text.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange ||
      event->type() == QEvent::ContentsRectChange)
    fits_.fill({});
  QLabel::changeEvent(event);
}

namespace {

// A card's content, keeping its height for the last few widths asked until something in it changes
// (every change in a card invalidates its top layout). The column of cards asks each card for its
// height and its minimum height at two widths in one pass; the plain box layout keeps one width, so
// each pass would walk every card's rows and labels again.
class CardContent : public QVBoxLayout {
 public:
  explicit CardContent(QWidget* parent) : QVBoxLayout(parent) {}

  int heightForWidth(int width) const override { return heights(width).height; }
  int minimumHeightForWidth(int width) const override { return heights(width).minimum; }
  void invalidate() override {
    // A label of the card that was given a text of the same room asks for this too: every measure of
    // the card, here and in the layouts around it, still holds.
    if (holdingStill) return;
    known_.fill({});
    QVBoxLayout::invalidate();
  }
  bool holdingStill = false;  // while CardFrame::setValueText sets a text that takes the same room

 private:
  struct Heights {
    int width = -1;
    int height = -1;
    int minimum = -1;
  };

  const Heights& heights(int width) const {
    for (const Heights& known : known_)
      if (known.width == width) return known;
    Heights& slot = known_[next_];
    next_ = (next_ + 1) % known_.size();
    // The box layout answers the minimum from the pass that found the height, asking for the height
    // again (virtually, so here): the slot holds it by then, and the pass is still at this width.
    slot = {width, QVBoxLayout::heightForWidth(width), -1};
    slot.minimum = QVBoxLayout::minimumHeightForWidth(width);
    return slot;
  }

  mutable std::array<Heights, 3> known_;
  mutable std::size_t next_ = 0;
};

}  // namespace

CardFrame::CardFrame(int padding, QWidget* parent) : QWidget(parent) {
  content_ = new CardContent(this);
  content_->setContentsMargins(padding, padding, padding, padding);
  content_->setSpacing(0);
}

void CardFrame::setValueText(QLabel* label, const std::string& text) {
  const QString value = QString::fromStdString(text);
  if (label->text() == value) return;
  // Only the card's own layout hears of a label of the card (one in a widget of its own would be laid out).
  auto* content = static_cast<CardContent*>(content_);
  const bool inPlace = label->parentWidget() == this && layout() == content_ && takesTheSameRoom(label, value);
  content->holdingStill = inPlace;
  label->setText(value);
  content->holdingStill = false;
}

void CardFrame::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(QPen(Palette::line, 1));
  painter.setBrush(Palette::card);
  painter.drawRoundedRect(box, 14, 14);
}

StatusPill::StatusPill(QWidget* parent) : QWidget(parent) {
  setFont(uiFont(TextSize::body, QFont::DemiBold));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void StatusPill::set(StatusLevel level, const std::string& text, Symbol symbol) {
  QString value = QString::fromStdString(text);
  if (level == level_ && value == text_ && symbol == symbol_) return;
  level_ = level;
  text_ = value;
  symbol_ = symbol;
  setAccessibleName(value);
  // The pill is as wide as its words: never cut, whatever the layout offered before.
  if (sizeHint() != size()) setFixedSize(sizeHint());
  update();
}

namespace {
constexpr double kDot = 8.75;
constexpr int kPadX = 9, kPadY = 4, kGap = 6;
int markWidth(StatusPill::Symbol symbol) {
  return symbol == StatusPill::Symbol::none ? static_cast<int>(std::ceil(kDot)) : 14;
}
}  // namespace

QSize StatusPill::sizeHint() const {
  QFontMetricsF metrics(font());
  int height = static_cast<int>(std::ceil(std::max(metrics.height(), 14.0))) + 2 * kPadY;
  int text = static_cast<int>(std::ceil(metrics.horizontalAdvance(text_))) + 1;
  return {kPadX + markWidth(symbol_) + kGap + text + kPadX, height};
}

void StatusPill::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor color = levelColor(level_);
  QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  double radius = box.height() / 2;
  QColor fill = color, stroke = color;
  fill.setAlphaF(0.16f);
  stroke.setAlphaF(0.28f);
  painter.setPen(QPen(stroke, 1));
  painter.setBrush(fill);
  painter.drawRoundedRect(box, radius, radius);

  double middle = height() / 2.0;
  double x = kPadX;
  if (symbol_ == Symbol::none) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(x, middle - kDot / 2, kDot, kDot));
  } else {
    SymbolGlyph::draw(painter, symbol_, QRectF(x, middle - 7, 14, 14), color);
  }
  x += markWidth(symbol_) + kGap;
  painter.setPen(color);
  painter.setFont(font());
  QRectF textBox(x, 0, width() - x - kPadX, height());
  QString shown = QFontMetrics(font()).elidedText(text_, Qt::ElideRight, static_cast<int>(textBox.width()) + 1);
  painter.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip, shown);
}

SymbolGlyph::SymbolGlyph(StatusPill::Symbol symbol, const QColor& color, int size, QWidget* parent)
    : QWidget(parent), symbol_(symbol), color_(color), size_(size) {
  setFixedSize(size, size);
}

void SymbolGlyph::set(StatusPill::Symbol symbol, const QColor& color) {
  if (symbol == symbol_ && color == color_) return;
  symbol_ = symbol;
  color_ = color;
  update();
}

void SymbolGlyph::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  draw(painter, symbol_, QRectF(rect()), color_);
}

void SymbolGlyph::draw(QPainter& painter, StatusPill::Symbol symbol, const QRectF& box, const QColor& color) {
  painter.save();
  double s = std::min(box.width(), box.height());
  QPointF origin = box.center() - QPointF(s / 2, s / 2);
  auto at = [&](double x, double y) { return origin + QPointF(x * s, y * s); };
  switch (symbol) {
    case StatusPill::Symbol::none:
      break;
    case StatusPill::Symbol::alert: {
      // A filled octagon with an exclamation mark cut out of it.
      QPainterPath octagon;
      for (int i = 0; i < 8; ++i) {
        double angle = M_PI / 8 + i * M_PI / 4;
        QPointF point = at(0.5 + 0.5 * std::cos(angle), 0.5 + 0.5 * std::sin(angle));
        i == 0 ? octagon.moveTo(point) : octagon.lineTo(point);
      }
      octagon.closeSubpath();
      QPainterPath mark;
      mark.addRoundedRect(QRectF(at(0.44, 0.2), at(0.56, 0.62)), 0.05 * s, 0.05 * s);
      mark.addEllipse(QRectF(at(0.43, 0.68), at(0.57, 0.82)));
      painter.fillPath(octagon.subtracted(mark), color);
      break;
    }
    case StatusPill::Symbol::speaker:
    case StatusPill::Symbol::speakerOff: {
      QPainterPath body;
      body.moveTo(at(0.05, 0.36));
      body.lineTo(at(0.25, 0.36));
      body.lineTo(at(0.5, 0.12));
      body.lineTo(at(0.5, 0.88));
      body.lineTo(at(0.25, 0.64));
      body.lineTo(at(0.05, 0.64));
      body.closeSubpath();
      QPen pen(color, std::max(1.0, 0.08 * s), Qt::SolidLine, Qt::RoundCap);
      if (symbol == StatusPill::Symbol::speaker) {
        painter.fillPath(body, color);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawArc(QRectF(at(0.38, 0.3), at(0.78, 0.7)), -50 * 16, 100 * 16);
        painter.drawArc(QRectF(at(0.3, 0.14), at(0.96, 0.86)), -50 * 16, 100 * 16);
      } else {
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(body);
        painter.drawLine(at(0.08, 0.08), at(0.92, 0.92));
      }
      break;
    }
  }
  painter.restore();
}

InfoRow::InfoRow(const std::string& label, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  label_ = makeLabel(label, TextSize::label, QFont::Normal, Palette::muted, true, this);
  label_->setFixedWidth(130);
  valueLabel_ = makeLabel("", TextSize::label, QFont::DemiBold, Palette::ink, false, this);
  valueLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  valueLabel_->setMinimumWidth(0);
  row->addWidget(label_, 0, Qt::AlignVCenter);
  row->addWidget(valueLabel_, 1, Qt::AlignVCenter);
}

void InfoRow::setValue(const std::string& value) {
  QString text = QString::fromStdString(value);
  if (text == value_) return;
  value_ = text;
  valueLabel_->setToolTip(text);
  elide();
}

void InfoRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  elide();
}

void InfoRow::elide() {
  QString shown = QFontMetrics(valueLabel_->font()).elidedText(value_, Qt::ElideRight, valueLabel_->width());
  if (valueLabel_->width() <= 0) shown = value_;
  if (valueLabel_->text() != shown) valueLabel_->setText(shown);
}

ElidedLabel* makeElidedLabel(double pixels, QFont::Weight weight, const QColor& color, QWidget* parent) {
  auto* label = new ElidedLabel(parent);
  label->setFont(uiFont(pixels, weight));
  setLabelColor(label, color);
  return label;
}

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const std::string& text) {
  QString value = QString::fromStdString(text);
  if (value == full_) return;
  full_ = std::move(value);
  updateGeometry();
  elide();
}

void ElidedLabel::setMaximumLines(int lines) {
  maximumLines_ = std::max(lines, 1);
  elide();
}

void ElidedLabel::setHelp(const QString& help) {
  if (help_ == help) return;
  help_ = help;
  elide();
}

QSize ElidedLabel::minimumSizeHint() const {
  // Any width, down to none: the text is cut to whatever the column gives.
  return {0, shownLines_ * QFontMetrics(font()).height() + 2 * margin()};
}

QSize ElidedLabel::sizeHint() const {
  QFontMetrics metrics(font());
  int wanted = metrics.horizontalAdvance(full_.left(kShownLimit)) + 2 * margin() + 1;
  return {std::min(wanted, 16384), shownLines_ * metrics.height() + 2 * margin()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  elide();
}

void ElidedLabel::showEvent(QShowEvent* event) {
  QLabel::showEvent(event);
  elide();
}

void ElidedLabel::elide() {
  const bool over = full_.size() > kShownLimit;
  const QString source = over ? full_.left(kShownLimit) + QChar(0x2026) : full_;
  const int width = std::max(contentsRect().width(), 0);
  const QFontMetrics metrics(font());
  QString shown;
  int lines = 1;
  if (!isVisible()) {
    // Until it is laid out on screen the label has no width of its own to cut to.
    shown = source;
  } else {
    // Whole lines broken between words while more lines are allowed; the last one is cut.
    const QString& rest = source;
    QStringList kept;
    QTextLayout layout(rest, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    int start = 0;
    while (int(kept.size()) < maximumLines_ - 1) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(width);
      // A line that is itself too wide (a word longer than the room) or that holds the rest is the
      // last one.
      if (line.textStart() + line.textLength() >= rest.size() || line.naturalTextWidth() > width) break;
      kept.push_back(rest.mid(line.textStart(), line.textLength()).trimmed());
      start = line.textStart() + line.textLength();
    }
    layout.endLayout();
    kept.push_back(metrics.elidedText(rest.mid(start), Qt::ElideRight, width));
    lines = int(kept.size());
    shown = kept.join(QChar('\n'));
  }
  QString joined = shown;
  joined.replace(QChar('\n'), QChar(' '));
  const bool cut = over || joined.simplified() != full_.simplified();
  if (text() != shown) setText(shown);
  QString tip = cut ? full_.left(kShownLimit) : help_;
  if (cut && !help_.isEmpty()) tip += QChar('\n') + help_;
  if (toolTip() != tip) setToolTip(tip);
  cut_ = cut;
  if (lines != shownLines_) {
    shownLines_ = lines;
    updateGeometry();
  }
}

namespace {
constexpr int kTrackWidth = 34, kTrackHeight = 20, kKnobInset = 3, kTrackGap = 10;
}  // namespace

SwitchToggle::SwitchToggle(const QString& text, QWidget* parent) : QAbstractButton(parent) {
  setText(text);
  setCheckable(true);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAccessibleName(text);
}

QSize SwitchToggle::sizeHint() const {
  QFontMetrics metrics(font());
  int textWidth = metrics.horizontalAdvance(text()) + 1;
  return {textWidth + kTrackGap + kTrackWidth + 2, std::max(metrics.height(), kTrackHeight + 4)};
}

QRect SwitchToggle::trackRect() const {
  return {width() - kTrackWidth - 1, (height() - kTrackHeight) / 2, kTrackWidth, kTrackHeight};
}

void SwitchToggle::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (!isEnabled()) painter.setOpacity(0.5);
  const QRectF track = QRectF(trackRect());
  painter.setPen(palette().color(QPalette::WindowText));
  painter.setFont(font());
  painter.drawText(QRectF(0, 0, track.left() - kTrackGap, height()), Qt::AlignLeft | Qt::AlignVCenter, text());

  const double radius = track.height() / 2;
  painter.setPen(Qt::NoPen);
  painter.setBrush(isChecked() ? Palette::accent : Palette::line);
  painter.drawRoundedRect(track, radius, radius);
  if (hasFocus()) {
    painter.setPen(QPen(Palette::accent, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(track.adjusted(-1.5, -1.5, 1.5, 1.5), radius + 1.5, radius + 1.5);
  }
  const double knob = track.height() - 2 * kKnobInset;
  const double x = isChecked() ? track.right() - kKnobInset - knob : track.left() + kKnobInset;
  painter.setPen(Qt::NoPen);
  painter.setBrush(Palette::ink);
  painter.drawEllipse(QRectF(x, track.top() + kKnobInset, knob, knob));
}

void styleCheckBox(QCheckBox* box) {
  QPalette palette = box->palette();
  // The style outlines the box in a darker shade of Window, fills it with Base and draws the mark in
  // a darker shade of Text.
  palette.setColor(QPalette::Window, Palette::muted);
  palette.setColor(QPalette::Base, Palette::card);
  palette.setColor(QPalette::Text, Palette::accent.lighter(120));
  box->setPalette(palette);
}

bool WheelClaim::takes(const QWidget& control, QWheelEvent* event) const {
  if (claimed_ && control.hasFocus()) return true;
  // Left, Qt hands it on to the parents, up to the scrolling window.
  event->ignore();
  return false;
}

FocusWheelSlider::FocusWheelSlider(Qt::Orientation orientation, QWidget* parent) : QSlider(orientation, parent) {
  setFocusPolicy(Qt::StrongFocus);  // a wheel never gives it focus
}

void FocusWheelSlider::wheelEvent(QWheelEvent* event) {
  if (wheel_.takes(*this, event)) QSlider::wheelEvent(event);
}

void FocusWheelSlider::mousePressEvent(QMouseEvent* event) {
  wheel_.clicked();
  // Operators click a slider before turning the wheel on it, so a click on the groove moves the
  // handle one step towards the pointer, as an arrow key does: never a page, never to the pointer,
  // and holding the button doesn't repeat it. The handle is dragged as usual.
  QStyleOptionSlider option;
  initStyleOption(&option);
  const QStyle::SubControl hit =
      style()->hitTestComplexControl(QStyle::CC_Slider, &option, event->position().toPoint(), this);
  const Qt::MouseButtons setting =
      Qt::MouseButtons(style()->styleHint(QStyle::SH_Slider_PageSetButtons, &option, this) |
                       style()->styleHint(QStyle::SH_Slider_AbsoluteSetButtons, &option, this));
  if (hit != QStyle::SC_SliderGroove || !(setting & event->button()) || event->buttons() != event->button()) {
    QSlider::mousePressEvent(event);
    return;
  }
  event->accept();
  const QRect handle = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
  const QRect groove = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
  const bool horizontal = orientation() == Qt::Horizontal;
  const int at = horizontal ? event->position().toPoint().x() - groove.x() - handle.width() / 2
                            : event->position().toPoint().y() - groove.y() - handle.height() / 2;
  const int span = horizontal ? groove.width() - handle.width() : groove.height() - handle.height();
  const int pointed = QStyle::sliderValueFromPosition(minimum(), maximum(), at, span, option.upsideDown);
  if (pointed > value())
    triggerAction(SliderSingleStepAdd);
  else if (pointed < value())
    triggerAction(SliderSingleStepSub);
}

void FocusWheelSlider::leaveEvent(QEvent* event) {
  wheel_.released();
  QSlider::leaveEvent(event);
}

void FocusWheelSlider::focusOutEvent(QFocusEvent* event) {
  wheel_.released();
  QSlider::focusOutEvent(event);
}

FocusWheelComboBox::FocusWheelComboBox(QWidget* parent) : QComboBox(parent) {
  setFocusPolicy(Qt::StrongFocus);
}

void FocusWheelComboBox::wheelEvent(QWheelEvent* event) {
  if (wheel_.takes(*this, event)) QComboBox::wheelEvent(event);
}

void FocusWheelComboBox::mousePressEvent(QMouseEvent* event) {
  wheel_.clicked();
  QComboBox::mousePressEvent(event);
}

void FocusWheelComboBox::leaveEvent(QEvent* event) {
  wheel_.released();
  QComboBox::leaveEvent(event);
}

void FocusWheelComboBox::focusOutEvent(QFocusEvent* event) {
  wheel_.released();
  QComboBox::focusOutEvent(event);
}

QWidget* makeDivider(QWidget* parent) {
  auto* line = new QWidget(parent);
  line->setFixedHeight(1);
  line->setAutoFillBackground(true);
  QPalette palette = line->palette();
  palette.setColor(QPalette::Window, Palette::line);
  line->setPalette(palette);
  return line;
}

}  // namespace tarvel
