// The status window's pairing card: who asks to pair, each on a row of its own with a Let in
// button; the code on show with its countdown (and whom a let-in code is for); or why pairing is
// paused, with Resume pairing. The card lists the first few askers; "and N more computers" opens
// the whole list in a window of its own, searched by name or address.
//
// The card and the list are views of the askers they are last given, in the order the pairing
// keeps them (each where it first asked; a newcomer at the end). A row belongs to one address for
// as long as it shows: an update keeps it (and whatever the pointer is on) in its place and only
// adds rows after the last, so a computer that asks never takes the place of a row on show. Each
// row says how long ago its computer last asked, against the clock, so a row about to lapse shows
// it. The buttons stand where no line that comes and goes can move them: Resume pairing at the end
// of the heading's row, whose height it keeps while hidden, and each Let in at the end of its
// asker's row, right under the heading. User actions leave the card through its callbacks.
//
// The card stands in the window's column, whose PointerAnchor keeps what is under the pointer in
// place. The card's rows and the list's hold still under the pointer by themselves: while the pointer
// is on the card (or the list), a computer that stops asking (its time ran out, or it paired) keeps
// its row, disabled and saying it no longer asks, until the pointer leaves (or as many rows as the
// card or the list shows are kept so), so the rows below it never close up under the pointer. A row
// that comes under the pointer anyway (a newcomer under a pointer resting past the last row, a search
// typed, a computer that went asking again) takes no press for a moment: the window's ClickGuard
// watches the list as it watches the card.
//
// Thread rules: main thread only.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ClickGuard.hpp"
#include "app/PointerAnchor.hpp"
#include "app/StatusPieces.hpp"
#include "control/ControlPairing.hpp"
#include "runtime/Clock.hpp"

class QEnterEvent;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace tarvel {

struct StatusState;

// One computer that asks: its name and address, why to look twice at it, how long ago it last
// asked, and its Let in button, whose accessible name and tooltip say whom it lets in. While the
// pointer is on it, it is held: its asker never gives way to a newcomer on a full list
// (ControlPairing::holdAsker).
class AskerRow : public QWidget {
  Q_OBJECT

 public:
  using LetIn = std::function<void(const std::string& address)>;
  using Hold = std::function<void(const std::string& address, bool held)>;
  AskerRow(const ControlPairing::Asker& asker, LetIn letIn, QWidget* parent = nullptr, Hold hold = {});
  // Shows what is known of the row's asker now (its flags change as others come and go); a row that
  // no longer asked asks again.
  void set(const ControlPairing::Asker& asker);
  // Says how long ago the asker last asked, at `now` (the pairing's seconds).
  void showLapse(double now);
  // What the lapse's tooltip says of how long a computer stays listed.
  void setListedFor(const QString& text);
  // Its asker went: the row stays, saying why (the computer no longer asks, or, `gaveWay`, it still
  // asks but its row gave way to a newcomer on a full list), and its Let in takes no click.
  void depart(bool gaveWay);
  bool departed() const { return departed_; }
  const std::string& address() const { return address_; }

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void letIn();

  const std::string address_;
  LetIn action_;
  Hold hold_;
  double lastAskedAt_ = 0;
  bool departed_ = false;
  bool gaveWay_ = false;
  ElidedLabel* who_;
  ElidedLabel* flag_;
  ElidedLabel* lapse_;
  QPushButton* letIn_;
};

// A column of AskerRows, one per address. `now` is the pairing's clock, which the rows' lapses
// count on.
class AskerRows : public QWidget {
  Q_OBJECT

 public:
  AskerRows(AskerRow::LetIn letIn, std::function<double()> now, QWidget* parent = nullptr,
            AskerRow::Hold hold = {});
  // Shows the first `count` of `askers`. In their order: the rows of addresses still there stay, the
  // others go, and new ones come after them. Or, with `holdStill`: every row stays where it is (a
  // gone asker's departs), and new ones come after the last.
  void set(const std::vector<ControlPairing::Asker>& askers, std::size_t count, bool holdStill = false);
  // The addresses, sorted, whose askers gave way to a newcomer on a full list (and still ask): their
  // rows say so when they go, and a gone row says it no longer asks once its address leaves them.
  // Given before set.
  void setGaveWay(std::vector<std::string> addresses);
  // When each shown row's asker last asked, from `askers` (the same askers, asking again).
  void noteAsked(const std::vector<ControlPairing::Asker>& askers);
  // Redraws each row's lapse.
  void tick();
  // How long a computer stays listed, for every row's lapse.
  void setListedFor(const std::string& text);
  std::size_t size() const { return rows_.size(); }
  // The rows kept for askers that went.
  std::size_t departed() const;

 private:
  bool gaveWay(const std::string& address) const;

  AskerRow::LetIn letIn_;
  AskerRow::Hold hold_;
  std::function<double()> now_;
  QString listedFor_;
  QVBoxLayout* layout_;
  std::vector<AskerRow*> rows_;
  std::vector<std::string> gaveWay_;
};

// Every asker the pairing keeps, each with its Let in, in a window of its own that scrolls. Thousands
// may ask, so a search field at the top narrows the list to the askers whose name or address holds
// what is typed (in any case), and the list shows the first `kRowsShown` of them in the pairing's
// order, with a line saying how many more match; the heading counts the matches among all. A Let in
// closes it, so the operator sees the code on the card. `now` is the pairing's clock; `clock`'s
// uptime times its PointerAnchor; `guard` judges presses on its rows.
class AskerList : public QDialog {
  Q_OBJECT

 public:
  static constexpr std::size_t kRowsShown = 100;

  AskerList(AskerRow::LetIn letIn, std::function<double()> now, std::shared_ptr<const Clock> clock, ClickGuard* guard,
            QWidget* parent = nullptr, AskerRow::Hold hold = {});
  ~AskerList() override;
  // `more`: the computers that asked past the pairing's bound, counted but not kept.
  void set(const std::vector<ControlPairing::Asker>& askers, std::size_t more);
  // As AskerRows::setGaveWay.
  void setGaveWay(std::vector<std::string> addresses);
  // Redraws the rows' lapses.
  void tick();
  // How long a computer stays listed, for the rows' lapses.
  void setListedFor(const std::string& text);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Shows the rows of the askers that match the search, up to kRowsShown; `refresh`: the askers
  // changed, not the search, so the rows hold still while the pointer is on them.
  void showMatches(bool refresh);
  // "N computers want to pair", or how many of them match the search.
  void showHeading();

  std::vector<ControlPairing::Asker> askers_;  // the last given, all of them
  std::size_t more_ = 0;                       // past the pairing's bound
  std::size_t matching_ = 0;                   // of askers_, the search's

  ElidedLabel* heading_;
  QLineEdit* search_;
  QScrollArea* area_;
  AskerRows* rows_;
  QLabel* rest_;  // how many more match than show
  QLabel* moreLine_;
  std::unique_ptr<PointerAnchor> anchor_;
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
  // `now` is the wall clock of the countdown and of the askers' lapses (seconds since 1970, the
  // pairing's); `clock` is the whole list's PointerAnchor's; `guard`, the window's, judges presses in
  // the whole list too.
  PairingCard(Actions actions, std::function<double()> now, std::shared_ptr<const Clock> clock, ClickGuard* guard,
              QWidget* parent = nullptr);
  ~PairingCard() override;

  // Whether an asker of `state` asked again since `was`: the askers' equality leaves out when each
  // last asked, which only their rows' lapses show.
  static bool askedAgain(const StatusState& was, const StatusState& state);
  // Shows the state's code, pairing note and askers; the card shows while any of them has
  // something to say.
  void set(const StatusState& state);
  // Redraws the countdown and the askers' lapses (the one-second timer calls it).
  void tick();
  // Opens the whole list of askers ("and N more computers" does), or brings it to the front.
  void showList();
  // Rows kept for computers that stopped asking go (the pointer left the card).
  void closeUp();

 Q_SIGNALS:
  // The pointer left the card while it holds rows of computers that stopped asking: the owner calls
  // closeUp() as a change of the window, which keeps what is under the pointer where it is.
  void rowsMayClose();

 protected:
  void leaveEvent(QEvent* event) override;

 private:
  // The asker rows, the count of the others and "and N more computers", from askers_; `holdStill`:
  // keep every row where it is (the pointer is on the card).
  void showRows(bool holdStill);
  // Whether the pointer is on the card, not on a window over it.
  bool pointerOn() const;

  Actions actions_;
  std::function<double()> now_;
  std::shared_ptr<const Clock> clock_;
  QPointer<ClickGuard> guard_;
  std::optional<double> expiresAt_;  // of the code on show
  QTimer countdown_;
  std::vector<ControlPairing::Asker> askers_;  // the last given, all of them
  std::size_t moreAskers_ = 0;                 // past the pairing's bound
  std::vector<std::string> gaveWay_;           // AskerRows::setGaveWay
  std::string listedFor_;                      // how long a computer stays listed, in the lapses' tooltips

  ElidedLabel* title_;
  QPushButton* resume_;
  QLabel* askedFor_;  // "Asked for by", over the rows
  AskerRows* rows_;
  QPushButton* more_;  // "and N more computers": opens the whole list
  QLabel* nextStep_;   // with askers and neither a code nor a pause: what to do
  QLabel* code_;
  QLabel* for_;  // whom a code the operator let in is for
  QLabel* countdownText_;
  QWidget* noteRow_;
  SymbolGlyph* pausedGlyph_;
  QLabel* note_;
  QPointer<AskerList> list_;
};

}  // namespace tarvel
