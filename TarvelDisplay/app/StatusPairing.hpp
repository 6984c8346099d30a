// The status window's pairing card: who asks to pair, each on a row of its own with a Let in
// button; the code on show with its countdown (and whom a let-in code is for); or why pairing is
// paused, with Resume pairing. The card lists the first few askers; "and N more computers" opens
// the whole list in a window of its own, searched by name or address.
//
// The card and the list are views of the askers they are last given, in the order the pairing
// keeps them (each where it first asked; a newcomer at the end). A row belongs to one address for
// as long as it shows: an update keeps it (and whatever the pointer is on) in its place and only
// adds rows after the last, so a computer that asks never takes the place of a row on show. The
// buttons stand where no line that comes and goes can move them: Resume pairing at the end of the
// heading's row, whose height it keeps while hidden, and each Let in at the end of its asker's row,
// right under the heading. User actions leave the card through its callbacks.
//
// Thread rules: main thread only.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/StatusPieces.hpp"
#include "control/ControlPairing.hpp"

class QEnterEvent;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace tarvel {

struct StatusState;

// One computer that asks: its name and address, why to look twice at it, and its Let in button,
// whose accessible name and tooltip say whom it lets in. While the pointer is on it, it is held:
// its asker never gives way to a newcomer on a full list (ControlPairing::holdAsker).
class AskerRow : public QWidget {
  Q_OBJECT

 public:
  using LetIn = std::function<void(const std::string& address)>;
  using Hold = std::function<void(const std::string& address, bool held)>;
  AskerRow(const ControlPairing::Asker& asker, LetIn letIn, QWidget* parent = nullptr, Hold hold = {});
  // Shows what is known of the row's asker now (its flags change as others come and go).
  void set(const ControlPairing::Asker& asker);
  const std::string& address() const { return address_; }

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void letIn();

  const std::string address_;
  LetIn action_;
  Hold hold_;
  ElidedLabel* who_;
  ElidedLabel* flag_;
  QPushButton* letIn_;
};

// A column of AskerRows, one per address, in the order given.
class AskerRows : public QWidget {
  Q_OBJECT

 public:
  explicit AskerRows(AskerRow::LetIn letIn, QWidget* parent = nullptr, AskerRow::Hold hold = {});
  // Shows the first `count` of `askers`: the rows of addresses still there stay, the others go,
  // and new ones come after them.
  void set(const std::vector<ControlPairing::Asker>& askers, std::size_t count);
  std::size_t size() const { return rows_.size(); }

 private:
  AskerRow::LetIn letIn_;
  AskerRow::Hold hold_;
  QVBoxLayout* layout_;
  std::vector<AskerRow*> rows_;
};

// Every asker the pairing keeps, each with its Let in, in a window of its own that scrolls. Thousands
// may ask, so a search field at the top narrows the list to the askers whose name or address holds
// what is typed (in any case), and the list shows the first `kRowsShown` of them in the pairing's
// order, with a line saying how many more match. A Let in closes it, so the operator sees the code
// on the card.
class AskerList : public QDialog {
  Q_OBJECT

 public:
  static constexpr std::size_t kRowsShown = 100;

  explicit AskerList(AskerRow::LetIn letIn, QWidget* parent = nullptr, AskerRow::Hold hold = {});
  // `more`: the computers that asked past the pairing's bound, counted but not kept.
  void set(const std::vector<ControlPairing::Asker>& askers, std::size_t more);

 private:
  // Shows the rows of the askers that match the search, up to kRowsShown.
  void showMatches();

  std::vector<ControlPairing::Asker> askers_;  // the last given, all of them

  ElidedLabel* heading_;
  QLineEdit* search_;
  AskerRows* rows_;
  QLabel* rest_;  // how many more match than show
  QLabel* more_;
};

class PairingCard : public CardFrame {
  Q_OBJECT

 public:
  // Rows on the card; the rest are in the whole list.
  static constexpr std::size_t kRowsShown = 5;

  struct Actions {
    AskerRow::LetIn letIn;  // shows a code for the asker at that address ("" for this computer) alone
    AskerRow::Hold hold;    // the pointer came onto, or left, that asker's row
    std::function<void()> resume;
  };
  // `now` is the wall clock of the countdown (seconds since 1970).
  PairingCard(Actions actions, std::function<double()> now, QWidget* parent = nullptr);
  ~PairingCard() override;

  // Shows the state's code, pairing note and askers; the card shows while any of them has
  // something to say.
  void set(const StatusState& state);
  // Redraws the countdown (the one-second timer calls it).
  void tick();
  // Opens the whole list of askers ("and N more computers" does), or brings it to the front.
  void showList();

 private:
  Actions actions_;
  std::function<double()> now_;
  std::optional<double> expiresAt_;  // of the code on show
  QTimer countdown_;
  std::vector<ControlPairing::Asker> askers_;  // the last given, all of them
  std::size_t moreAskers_ = 0;                 // past the pairing's bound

  ElidedLabel* title_;
  QPushButton* resume_;
  QLabel* askedFor_;  // "Asked for by", over the rows
  AskerRows* rows_;
  QPushButton* more_;  // "and N more computers": opens the whole list
  QLabel* code_;
  QLabel* for_;  // whom a code the operator let in is for
  QLabel* countdownText_;
  QWidget* noteRow_;
  SymbolGlyph* pausedGlyph_;
  QLabel* note_;
  QPointer<AskerList> list_;
};

}  // namespace tarvel
