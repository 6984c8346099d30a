// The small pieces every view of the status window is built from: the ten-colour palette, fonts
// in pixels, the card frame, the status pill, the labelled row, the three symbol glyphs, and label
// helpers, the two output toggles (a switch and a check box that show their state plainly on the
// dark palette), a label that elides instead of widening its column, and a slider and a picker that
// leave the mouse wheel to the scrolling window unless the pointer stays on them after a click. Sizes are
// pixels at scale 1 (QFont::setPixelSize, never point sizes, which would follow the screen's DPI), in
// DejaVu Sans so pictures of the window are the same on every machine.
//
// Setters that change what a piece shows touch the widget only when the value changed.
//
// Thread rules: main thread only (QWidget). The palette's colours are constants.
#pragma once

#include <QAbstractButton>
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QFont>
#include <QLabel>
#include <QSlider>
#include <QWidget>
#include <array>
#include <cstdint>
#include <string>

#include "app/StatusTexts.hpp"

class QHBoxLayout;
class QVBoxLayout;

namespace tarvel {

namespace Palette {
inline const QColor window{8, 18, 26};
inline const QColor card{21, 32, 42};
inline const QColor line{42, 56, 70};
inline const QColor ink{232, 238, 243};
inline const QColor muted{152, 166, 179};
inline const QColor accent{34, 211, 238};
inline const QColor ok{52, 211, 153};
inline const QColor warning{251, 191, 36};
inline const QColor alert{248, 113, 113};
inline const QColor idle{107, 114, 128};
}  // namespace Palette

QColor levelColor(StatusLevel level);

// The window's type sizes, in pixels.
namespace TextSize {
inline constexpr double small = 13.75;
inline constexpr double body = 15;
inline constexpr double label = 16.25;
inline constexpr double name = 18.75;
inline constexpr double title = 25;
inline constexpr double code = 42.5;
}  // namespace TextSize

// The window's font at `pixels` (rounded to whole pixels), in the given weight.
QFont uiFont(double pixels, QFont::Weight weight = QFont::Normal, bool monospaced = false);

// A label in the window's type and one palette colour. `wraps`: fixed to its ideal height, as many
// lines as the text needs.
QLabel* makeLabel(const std::string& text, double pixels, QFont::Weight weight, const QColor& color, bool wraps = false,
                  QWidget* parent = nullptr);
// An empty line of status text: body size, muted, wrapping.
QLabel* statusLine(QWidget* parent);
void setLabelColor(QLabel* label, const QColor& color);
// Sets the text only when it changed (keeps a selection and spares a relayout).
void setLabelText(QLabel* label, const std::string& text);
// Whether `text` takes exactly the room `label`'s text takes, at every width: it differs only in digits of
// the same advance (a value's figures, which the window's font draws all alike wide), so it breaks into
// lines where the shown text does and each line is as wide.
bool takesTheSameRoom(const QLabel* label, const QString& text);

// A label that wraps between words, as tall as its text needs at the width it is given. It keeps its
// height for the last few widths asked until its text or font changes: a layout pass over a column of
// cards asks each label several times, at the column's preferred width and at its real one, and the
// plain label lays its text out again for every answer (a column of 2,000 cards spent most of an
// update there). A plain label (no selection, margins or indent) shares its measures with every other
// plain one of the same text and font: the cards of outputs refused past the budget say the same words.
// makeLabel() makes one for every text that wraps.
class WrappedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit WrappedLabel(QWidget* parent = nullptr);
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // Texts laid out to answer a height, over all wrapped labels since the program started (tests
  // count work with it).
  static std::uint64_t measurements();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  enum class Measure { sizeHint = -1, minimumSizeHint = -2 };
  // `measure` of the text (a width's height, or a hint): kept by the label, or shared with labels like
  // it, or measured.
  QSize measured(int measure) const;
  QSize shared(int measure) const;
  struct Fit {
    int measure = 0;
    int alignment = 0;
    int maximumWidth = 0;
    QSize size;
    bool known = false;
  };
  mutable QString measured_;  // the text the fits are for
  mutable std::array<Fit, 5> fits_;
  mutable std::size_t nextFit_ = 0;
};

// A rounded card (radius 14, filled Palette::card, outlined Palette::line) around its content.
class CardFrame : public QWidget {
  Q_OBJECT

 public:
  explicit CardFrame(int padding, QWidget* parent = nullptr);
  // The content's layout (vertical unless a caller replaces it).
  QVBoxLayout* content() const { return content_; }
  // Sets one of the card's own labels to a value that ticks (a rate, a countdown). A text that takes the
  // room of the shown one (takesTheSameRoom) is only repainted: a label asks its card, and the card its
  // column, to lay out again at every new text, which a value of the same size never needs. Any other
  // text is set as setLabelText() sets it, and the card and its column make room for it.
  void setValueText(QLabel* label, const std::string& text);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QVBoxLayout* content_;
};

// A capsule with a dot (or a symbol) and a word, tinted in the level's colour.
class StatusPill : public QWidget {
  Q_OBJECT

 public:
  enum class Symbol { none, alert, speaker, speakerOff };
  explicit StatusPill(QWidget* parent = nullptr);
  void set(StatusLevel level, const std::string& text, Symbol symbol = Symbol::none);
  StatusLevel level() const { return level_; }
  const QString& text() const { return text_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  StatusLevel level_ = StatusLevel::idle;
  QString text_;
  Symbol symbol_ = Symbol::none;
};

// One of our own symbols, drawn in a colour: the start error's octagon, the speakers of the sound card.
class SymbolGlyph : public QWidget {
  Q_OBJECT

 public:
  SymbolGlyph(StatusPill::Symbol symbol, const QColor& color, int size, QWidget* parent = nullptr);
  void set(StatusPill::Symbol symbol, const QColor& color);
  QSize sizeHint() const override { return {size_, size_}; }
  static void draw(QPainter& painter, StatusPill::Symbol symbol, const QRectF& box, const QColor& color);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  StatusPill::Symbol symbol_;
  QColor color_;
  int size_;
};

// A label 130 wide (it wraps rather than widen its column) and a one-line value cut to fit.
class InfoRow : public QWidget {
  Q_OBJECT

 public:
  InfoRow(const std::string& label, QWidget* parent = nullptr);
  void setValue(const std::string& value);
  QString value() const { return value_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void elide();
  QLabel* label_;
  QLabel* valueLabel_;
  QString value_;
};

// Text cut at its end to the width it is given, never widening its column; the whole text shows as a
// tooltip only while it is cut (before its help, when it has one). One line, or up to maximumLines
// broken between words, so a sentence whose point is at its end (an error's cause) stays readable
// where one line would cut it. Text past kShownLimit UTF-16 units is never laid out (a text of any
// length costs the same to show).
class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  static constexpr qsizetype kShownLimit = 1024;
  explicit ElidedLabel(QWidget* parent = nullptr);
  void setFullText(const std::string& text);
  void setMaximumLines(int lines);
  // A tooltip of its own, which says what the text means: shown after the full text when that is cut.
  void setHelp(const QString& help);
  const QString& fullText() const { return full_; }
  bool isCut() const { return cut_; }
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void elide();
  QString full_;
  QString help_;
  bool cut_ = false;
  int maximumLines_ = 1;
  int shownLines_ = 1;
};

// An ElidedLabel in the window's type and one palette colour.
ElidedLabel* makeElidedLabel(double pixels, QFont::Weight weight, const QColor& color, QWidget* parent = nullptr);

// A switch-style toggle with its label at the leading side: the track is Palette::accent when on and
// Palette::line when off, the knob Palette::ink at the matching end. Checkable; a click flips the
// state and emits clicked(bool) like any button (an owner that decides may set it back).
class SwitchToggle : public QAbstractButton {
  Q_OBJECT

 public:
  explicit SwitchToggle(const QString& text, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  // The track's box in the widget (tests look at its pixels).
  QRect trackRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A check box whose box and mark read on the window's dark palette: filled Palette::card, outlined
// in a grey well apart from the background, the mark in Palette::accent.
void styleCheckBox(QCheckBox* box);

// Whether the mouse wheel over a control is the control's: only while the pointer has stayed on it
// since the operator clicked it. Focus alone is not enough: a slider keeps focus after it was used,
// and a wheel turned later to scroll the window, with the slider passing under the pointer, must not
// change the sound. A wheel that isn't the control's goes on to the scrolling window.
class WheelClaim {
 public:
  void clicked() { claimed_ = true; }
  void released() { claimed_ = false; }  // the pointer left, or the focus went elsewhere
  // Leaves (ignores) the event when the wheel isn't the control's.
  bool takes(const QWidget& control, QWheelEvent* event) const;

 private:
  bool claimed_ = false;
};

// A slider and a picker that take the mouse wheel only under WheelClaim's rule.
class FocusWheelSlider : public QSlider {
  Q_OBJECT

 public:
  explicit FocusWheelSlider(Qt::Orientation orientation, QWidget* parent = nullptr);

 protected:
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  WheelClaim wheel_;
};

class FocusWheelComboBox : public QComboBox {
  Q_OBJECT

 public:
  explicit FocusWheelComboBox(QWidget* parent = nullptr);

 protected:
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  WheelClaim wheel_;
};

// A thin line in Palette::line.
QWidget* makeDivider(QWidget* parent = nullptr);

}  // namespace tarvel
