// The status window's content: a scrolling column over Palette::window of twelve places, each
// shown only while its condition holds: the header with the two output toggles, the pairing card
// (who asks, each with a Let in button; the code with its countdown, or why pairing is paused with
// a Resume button), the start error, the stage
// message, the looks and the claim, one card per output, the sound, the media folder, the DeckLink
// devices, the NDI sources, the paired Macs and the NDI note.
// Under the header, lines say why the control API didn't start and what the layout's pixel budget
// leaves out, in the alert colour when the audience misses something (only a notice when what is
// left out is what no output shows).
//
// It is a view of a StatusState. setState() compares each place with what it shows and updates only
// the places whose values changed, in place: toggles, pickers and sliders are set with their
// signals blocked (a refresh never sends a change back), a slider the user holds is left alone, and
// a list (output cards, sources, devices, paired Macs) is rebuilt only when its entries changed.
// An update keeps what is under a resting pointer where it is (PointerAnchor: a scrolled column
// scrolls for a card that comes or goes above it, or holds the room a while; a column at its top
// stays there, so what comes is seen); without the pointer it keeps the scroll position. A control
// that came under the pointer anyway, by an update or on a later turn of the event loop, takes no
// press for a moment (ClickGuard, judged at the press, in the window and in the list of askers).
// A focused control that goes hands its focus to the view (not to the next control, which would
// scroll the window to it). It lays the column out once, at the column's new height, whatever the
// number of cards: nothing above a change moves. New previews, and new values in the room the shown
// ones take (an output's rate, the pairing countdown), alone only repaint themselves.
// Buttons and toggles call one of the Actions (Forget after asking, naming the computer);
// bindStatusView() connects a view to the application controller, which refreshes the view four
// times a second.
//
// Thread rules: main thread only.
#pragma once

#include <QPointer>
#include <QScrollArea>
#include <functional>
#include <memory>

#include "app/ClickGuard.hpp"
#include "app/PointerAnchor.hpp"
#include "app/StatusCards.hpp"
#include "app/StatusState.hpp"
#include "runtime/Clock.hpp"

class QCheckBox;
class QVBoxLayout;

namespace tarvel {

class AppController;

class StatusView : public QScrollArea {
  Q_OBJECT

 public:
  // What this build has, which decides the DeckLink and NDI places.
  struct Build {
    bool deckLink = false;
    bool ndi = false;
    std::string ndiDownloadPage;  // the NDI sources' link

    static Build thisBuild();
  };
  // What the window's buttons and toggles do (each may be empty).
  struct Actions {
    std::function<void(bool)> setShowOutputs;
    std::function<void(bool)> setInWindows;
    std::function<void()> clearMessage;
    std::function<void(const DisplaySoundChange&)> changeSound;
    std::function<void()> pruneNow;
    std::function<void()> lookForSources;
    std::function<void(const std::string& clientID)> forget;
    std::function<void()> resumePairing;
    // Shows a code for the listed asker at that address ("" for this computer) alone.
    std::function<void(const std::string& address)> letIn;
    // The pointer came onto (`held`), or left, the row of the asker at that address.
    std::function<void(const std::string& address, bool held)> holdAsker;
  };

  // `now` is the wall clock of the pairing countdown (seconds since 1970); `clock`'s uptime times how
  // long room is held for the pointer and how long a control that moved under it takes no click.
  StatusView(Build build, Actions actions, std::function<double()> now, QWidget* parent = nullptr,
             std::shared_ptr<const Clock> clock = SystemClock::shared());
  ~StatusView() override;

  void setState(const StatusState& state);
  const StatusState& state() const { return state_; }

  // Whether the DeckLink section and the NDI note show, for this build and layout.
  static bool showsDeckLink(bool built, const ScreenLayout& layout);
  static bool showsNDINote(bool built, const ScreenLayout& layout);

  // The places, for tests and the snapshot: each is null until it was first needed.
  QWidget* place(const char* name) const;
  // What the window's own timers do, for tests that drive a manual clock: redraws the pairing
  // countdown and the askers' lapses (PairingCard's one-second timer), and lets room held for the
  // pointer go once its time is up (PointerAnchor's timer, while room is held).
  void tick();
  void settle();

 protected:
  bool focusNextPrevChild(bool next) override;

 private:
  struct Parts;
  void applyState(const StatusState& state);
  void updateHeader(bool first);
  void updateBudgetLine();
  void updatePairing(bool first);
  void updateMessage(bool first);
  void updateLooks(bool first);
  void updateOutputs(bool first);
  // Whether `state` differs from the one shown only in pictures and in values the output cards show in
  // the room they have (updateOutputs() then only repaints them).
  bool outputsAlone(const StatusState& state) const;
  // Whether two sets of pictures are the same images (not merely equal pixels).
  static bool samePictures(const std::map<std::string, QImage>& a, const std::map<std::string, QImage>& b);
  void updateSound(bool first);
  void updateMedia(bool first);
  void updateDeckLink(bool first);
  void updateNDI(bool first);
  void updatePaired(bool first);
  void askToForget(const StatusState::Client& client);
  // Runs `change` on the column as an update does: its layouts held, then laid out once, what is under
  // the pointer kept where it is.
  void changeColumn(const std::function<void()>& change);

  Build build_;
  Actions actions_;
  std::function<double()> now_;
  std::shared_ptr<const Clock> clock_;
  std::string numberLocale_;  // the user's, read once
  StatusState state_;
  ClickGuard* guard_;  // a child, made first
  std::unique_ptr<Parts> parts_;
  std::unique_ptr<PointerAnchor> anchor_;
  QPointer<QWidget> forgetQuestion_;  // while Forget asks
  bool updating_ = false;             // inside setState
};

// Shows `app` in `view` and keeps it current: every change the controller tells of updates the
// view; the view's actions call the controller. `extra` adds what the controller does not hold
// (the pairing, the NDI and DeckLink reports) until it does; it may be empty.
void bindStatusView(StatusView& view, AppController& app, std::function<void(StatusState&)> extra = {});
// A view of `app` for the main window, bound to it.
StatusView* makeStatusView(AppController& app, QWidget* parent = nullptr);
// The actions a view of `app` needs, calling the controller and its engine.
StatusView::Actions statusActions(AppController& app);

}  // namespace tarvel
