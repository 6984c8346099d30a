// The status window's three cards: one output of the layout with its live preview, the stage
// message with its Clear button, and the video sound with its output, level and delay.
//
// Each card is a view of the values it is last given: set() updates its widgets in place, touching
// only what changed. Setting a value never sends a change back: widgets are set with their signals
// blocked, a slider the user is holding is left where the user holds it, and the video rows are
// rebuilt only when the list changed. User actions leave the card through its callbacks.
//
// Thread rules: main thread only.
#pragma once

#include <QImage>
#include <functional>
#include <optional>
#include <vector>

#include "app/StatusPieces.hpp"
#include "model/DisplayHealth.hpp"
#include "model/ScreenLayout.hpp"
#include "model/ScreenMessage.hpp"
#include "model/ScreenVideo.hpp"

class QComboBox;
class QPushButton;
class QSlider;

namespace tarvel {

// The preview tile: black, the picture stretched over it, or "No frame yet".
class OutputPicture : public QWidget {
  Q_OBJECT

 public:
  explicit OutputPicture(QWidget* parent = nullptr);
  void set(int64_t width, int64_t height, const std::optional<QImage>& preview);
  // A new picture of the same output: repainted, nothing laid out again.
  void setPicture(const std::optional<QImage>& preview);
  static constexpr int kTileWidth = 220;
  // kTileWidth wide, kTileWidth / aspect high (aspect from the output's size, each side at least 1).
  static QSize tileSize(int64_t width, int64_t height);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<QImage> preview_;
};

class OutputCard : public CardFrame {
  Q_OBJECT

 public:
  explicit OutputCard(QWidget* parent = nullptr);
  void set(const ScreenOutput& output, const std::optional<DisplayHealth::Output>& health,
           const std::optional<QImage>& preview);
  // Whether the output's values (its rate) take the room of those shown: set() then only repaints them.
  bool showsInPlace(const ScreenOutput& output, const std::optional<DisplayHealth::Output>& health) const;

 private:
  OutputPicture* picture_;
  QLabel* name_;
  QLabel* summary_;
  StatusPill* pill_;
  QLabel* detail_;
};

class MessageCard : public CardFrame {
  Q_OBJECT

 public:
  explicit MessageCard(std::function<void()> clear, QWidget* parent = nullptr);
  void set(const ScreenMessage& message, const std::optional<std::string>& note);
  // While a Clear is being made the button takes no more presses.
  void setClearing(bool clearing);
  QPushButton* clearButton() const { return clearButton_; }

 private:
  std::function<void()> clear_;
  QLabel* text_;
  QLabel* sent_;
  QLabel* note_;
  QPushButton* clearButton_;
};

class SoundCard : public CardFrame {
  Q_OBJECT

 public:
  using Change = std::function<void(const DisplaySoundChange&)>;
  explicit SoundCard(Change change, QWidget* parent = nullptr);
  void set(const DisplaySound& sound, const std::vector<ScreenVideoState>& videos);

  QComboBox* picker() const { return picker_; }
  QSlider* levelSlider() const { return level_; }
  QSlider* delaySlider() const { return delay_; }

 private:
  Change change_;
  StatusPill* pill_;
  QComboBox* picker_;
  std::vector<StatusText::Choice> choices_;
  QSlider* level_;
  QLabel* levelText_;
  QSlider* delay_;
  QLabel* delayText_;
  QLabel* detail_;
  QWidget* videoRows_;
  DisplaySound sound_;  // the last report
  std::optional<std::vector<ScreenVideoState>> videos_;
};

}  // namespace tarvel
