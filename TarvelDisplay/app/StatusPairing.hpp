// The status window's pairing card: who asks to pair, each on a row of its own with a Let in
// button; the code on show with its countdown (and whom a let-in code is for); or why pairing is
// paused, with Resume pairing.
//
// The card is a view of the pairing part of the StatusState it is last given: set() updates its
// widgets in place. The buttons stand where no line that comes and goes can move them: Resume
// pairing at the end of the heading's row, whose height it keeps while hidden, and each Let in at
// the end of its asker's row, right under the heading. User actions leave the card through its
// callbacks.
//
// Thread rules: main thread only.
#pragma once

#include <QTimer>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/StatusPieces.hpp"
#include "control/ControlPairing.hpp"

class QPushButton;

namespace tarvel {

struct StatusState;

// One computer that asks: its name and address, why to look twice at it, and its Let in button.
class AskerRow : public QWidget {
  Q_OBJECT

 public:
  using LetIn = std::function<void(const std::string& address)>;
  AskerRow(const ControlPairing::Asker& asker, LetIn letIn, QWidget* parent = nullptr);
  QPushButton* letInButton() const { return letIn_; }

 private:
  QPushButton* letIn_;
};

class PairingCard : public CardFrame {
  Q_OBJECT

 public:
  struct Actions {
    AskerRow::LetIn letIn;  // shows a code for the asker at that address ("" for this computer) alone
    std::function<void()> resume;
  };
  // `now` is the wall clock of the countdown (seconds since 1970).
  PairingCard(Actions actions, std::function<double()> now, QWidget* parent = nullptr);

  // Shows the state's code, pairing note and askers; the card shows while any of them has
  // something to say.
  void set(const StatusState& state);
  // Redraws the countdown (the one-second timer calls it).
  void tick();

 private:
  Actions actions_;
  std::function<double()> now_;
  std::optional<double> expiresAt_;  // of the code on show
  QTimer countdown_;

  ElidedLabel* title_;
  QPushButton* resume_;
  QWidget* askers_;  // the "Asked for by" line, then one AskerRow per asker
  QLabel* moreAskers_;
  QLabel* code_;
  QLabel* for_;  // whom a code the operator let in is for
  QLabel* countdownText_;
  QWidget* noteRow_;
  SymbolGlyph* pausedGlyph_;
  QLabel* note_;
  std::optional<std::vector<ControlPairing::Asker>> shownAskers_;
};

}  // namespace tarvel
