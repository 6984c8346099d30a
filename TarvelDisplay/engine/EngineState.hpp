// The display engine's state: the layout, one look crossfade per sender, tempo, sample points and
// their last samples, the claim on the display, the senders' facts, the stage messages, the video
// states, the media keeper, and the output sinks with the factory that made them. Its methods are
// the rules that change it; every read returns a copy. The sinks' rules are in EngineStateSinks.cpp
// and the health report in EngineStateHealth.cpp; the rest in EngineState.cpp.
//
// Thread rules: any thread. `lock_` guards every member below it and is held only inside these
// methods, never while a caller runs; nothing slow runs under it (no file is touched, no sink is
// started or stopped, no event is published). State files are queued on
// StateFiles while it is held, so each file's latest write carries the latest change. The lock
// order is: this lock, then the StateFiles lock; the media store's lock is never taken under it.
// Every hold of the lock counts as a change (changes()) unless the method only reads (ReadHold),
// so a method that changes the state can't forget to count; readers compare counts without it.
// The frame's own calls count only what they change: snapshot() none (a crossfade that ends there
// lets go of nothing health, the media summary or the messages report), expireInfo() a forgotten
// sender, noteKeptLookBytes() a new value; and so does the count of each picture a live input
// receives (countInputPicture(), on the input's thread): a new size (its wait to come back and its
// log, which nothing reports, count none), and the inputs' clock step (countQuietInputs()) an input
// drawn again.
//
// A change may hold the lock again and again for long (a keep list of many hashes, step by step;
// sinks being made): a thread whose silence is watched (the window's, as the program quits) never
// waits for it silently. The status window's read takes the lock only when it is free
// (statusIfFree()), and the quit's read of the sinks says that it still waits (sinks(heartbeat)).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "engine/InfoStore.hpp"
#include "engine/LayoutBudget.hpp"
#include "engine/OutputSink.hpp"
#include "engine/StageMessages.hpp"
#include "media/MediaKeeper.hpp"
#include "model/DisplayEvent.hpp"
#include "model/DisplayHealth.hpp"
#include "model/LiveFacts.hpp"
#include "model/ScreenLayout.hpp"
#include "model/ScreenLook.hpp"
#include "model/ScreenMessage.hpp"
#include "model/ScreenVideo.hpp"
#include "render/SourceMix.hpp"
#include "runtime/Heartbeat.hpp"

namespace tarvel {

class GPU;
class StateFiles;

class EngineState : public std::enable_shared_from_this<EngineState> {
 public:
  // What one frame step reads.
  struct Snapshot {
    ScreenLayout layout;
    SourceEntries entries;  // both senders, each possibly empty
    std::optional<ScreenTempo> tempo;
    std::map<std::string, OutputSinkRef> sinks;
    std::vector<ScreenSamplePoint> points;
    uint64_t pointsGeneration = 0;  // renewed by every setSamplePoints
    // Shared with the state, never copied for a frame (see InfoStore): the facts view, and the
    // senders' facts alone. Never null.
    std::shared_ptr<const InfoStore::Facts> info;
    std::shared_ptr<const InfoStore::Facts> senders;
    int64_t infoRevision = 0;
  };

  // What the state files held when the engine was made.
  struct Restored {
    std::optional<ScreenLayout> layout;
    std::vector<ScreenLook> looks;
    std::optional<MediaKeeper> keeper;
    std::optional<StageMessages> messages;
  };

  // files: null when no state is kept.
  explicit EngineState(std::shared_ptr<StateFiles> files);

  // Takes what the files held: stored looks come back at once with their videos paused.
  void restore(Restored restored, double now);

  // --- Layout.
  struct LayoutChange {
    uint64_t serial = 0;  // counts applied layouts
    bool unchanged = false;
  };
  LayoutChange applyLayout(const ScreenLayout& layout);
  // The layout as applied; frames and sinks take only what fits its pixel budget (LayoutBudget).
  ScreenLayout layout();
  // The part of it that fits the budget: what is drawn, and the inputs that are opened.
  ScreenLayout drawnLayout();
  // Counts a picture that `input` received, of `size`, at `uptime` (the engine clock's), before any
  // of its bytes are read (called on the input's own thread). A size other than the one counted is
  // counted again in the budget: an input that no longer fits what is left goes past it at once,
  // never one already drawn, and inputs past it that fit what is left now are drawn again; but the
  // input whose own pictures went past comes back only EngineLimits::kInputFitSeconds after the
  // first of its pictures that fit, when every picture since fit too, so a source that flips sizes
  // stays behind its card. That second is judged by the clock (countQuietInputs()), not by a picture
  // that comes after it: a source that sends only on change may send none, so each picture that fits
  // during the wait is kept (the input's latest, the one it shows once drawn again). A picture of an
  // input the layout no longer has as it is is never drawn.
  //
  // What is told (route flap damping's way): in each EngineLimits::kInputFlapLogSeconds from the
  // first time an input goes past, the first time it goes past and the first time it comes back, as
  // they happen; what more it did in that time, once the time is up, as a count of its flaps.
  struct PictureCount {
    bool drawn = false;                 // the budget draws this picture
    bool kept = false;                  // not drawn yet, but kept: the input waits to come back with it
    bool wentPast = false;              // the input was drawn, its pictures no longer fit: to be told
    std::vector<std::string> cameBack;  // ids of the inputs drawn again to be told, in layout order
    int64_t flaps = 0;                  // to be told: the input went past and back this often in the interval
    bool settle = false;                // what is drawn or measured changed: the render loop settles
  };
  PictureCount countInputPicture(const ScreenInput& input, ScreenSize size, double uptime);
  // The inputs' clock step, at each frame step: an input past the budget whose pictures have fit
  // what is left for EngineLimits::kInputFitSeconds by `uptime` is drawn again, counted at the size
  // of its last picture, as that picture would have been counted now; one whose pictures no longer
  // fit what is left (the looks changed) waits for its next picture. What each did, in layout order.
  struct QuietCount {
    std::string input;
    ScreenSize size;  // of its last picture
    PictureCount count;
  };
  std::vector<QuietCount> countQuietInputs(double uptime);
  // The whole budget: the drawn part and what is left out.
  LayoutBudget budget();
  // What of the layout is past the budget, by name, for the window; none when nothing is. Whether
  // the audience misses any of it is judged from the looks as they are now.
  std::optional<LayoutBudget::Past> budgetPast();
  // The budget's sentence, once per layout: the first call after a layout (or a look) leaves
  // something of a new layout out gives it, later ones give nothing until the layout changes.
  std::optional<std::string> budgetToTell();

  // --- Looks. The budget is taken again, since the looks say what is shown.
  struct LookChange {
    std::set<std::string> going;  // hashes the look names that are being removed from the media folder
    bool drawnChanged = false;    // the budget now leaves out something else
  };
  LookChange applyLook(const ScreenLook& look, double start, double now);
  std::map<std::string, ScreenLook> looks();

  void setTempo(std::optional<ScreenTempo> tempo);
  std::optional<ScreenTempo> tempo();

  // --- Samples.
  void setSamplePoints(std::vector<ScreenSamplePoint> points);
  // Keeps samples taken of the points of `pointsGeneration`; false (nothing kept) when the points
  // were set again since: a read collected late never brings back a point that was dropped.
  bool recordSamples(std::vector<ScreenSample> samples, uint64_t pointsGeneration);
  std::vector<ScreenSample> samples();

  // --- Sinks. reconcile() makes (under the lock, through the factory) a sink for every layout
  // output that has none or whose key changed; the caller stops and starts the returned ones.
  struct SinkChanges {
    std::vector<OutputSinkRef> stop;
    std::vector<OutputSinkRef> start;
  };
  SinkChanges reconcileSinks(GPU& gpu);
  // Puts a new factory in place and hands back every sink, which the caller stops.
  std::vector<OutputSinkRef> replaceFactory(std::shared_ptr<OutputFactory> factory);
  // `heartbeat` hears while the read waits for the lock.
  std::map<std::string, OutputSinkRef> sinks(const Heartbeat& heartbeat = {});
  // The fastest frame rate of an enabled output whose sink runs (0: none).
  double fastestRate();

  // --- Health. The render loop tells the measured frames a second of each output it delivers.
  void noteFramesPerSecond(std::map<std::string, double> fps);
  // ... and the bytes that kept crossfade pictures hold (0: none).
  void noteKeptLookBytes(int64_t bytes);
  // What health reported of one output's sink: its state, detail and, while running, its own rate.
  // Holds the sink weakly: a reading kept for later owns no sink.
  struct SinkReading {
    std::weak_ptr<OutputSink> sink;
    OutputSink::State state = OutputSink::State::failed;
    std::optional<std::string> detail;
    std::optional<double> fps;
    static SinkReading of(const OutputSinkRef& sink);  // reads the sink now
    // The sink still exists and reads as it did.
    bool stillHolds() const;
  };
  // Everything but the sound; a lapsed claim ends first. `sinksStarting`: the first sinks are
  // still to be made (the GPU is being made), so an output without one is `missing`, kStartingDetail.
  // `readings` (when given) gets what was read of each sink the report asked.
  DisplayHealth health(double now, const std::string& version, const std::string& host, bool sinksStarting = false,
                       std::vector<SinkReading>* readings = nullptr);
  // The count of changes so far (see the thread rules); never goes back.
  uint64_t changes() const { return lock_.changes(); }
  // Until when (engine clock) health(), fillSummary() and messageState() stay as they are while
  // changes() stays: a claim lapses, a stage message's time is up or its next item starts being
  // watched. Infinity when nothing is due.
  double steadyUntil(double now);
  static constexpr const char* kStartingDetail = "Tarvel Display is still starting OpenGL.";

  // What the status window shows, read in one hold of the lock and only when the lock is free: none
  // while a change holds it, and the window keeps what it showed. It takes no clock step of its own:
  // the messages are as the last one left them (each frame step takes one).
  struct StatusRead {
    DisplayHealth health;  // health() without the sound
    std::optional<LayoutBudget::Past> budgetPast;
    ScreenLayout layout;
    MediaSummary media;  // what was given, with the keeper's part (fillSummary())
    std::vector<ScreenVideoState> videos;
    ScreenMessageState messages;
  };
  std::optional<StatusRead> statusIfFree(double now, const std::string& version, const std::string& host,
                                         bool sinksStarting, MediaSummary media);

  // --- The claim.
  struct ClaimResult {
    bool granted = true;
    std::optional<DisplayClaim> claim;
    bool lettingGo = false;
  };
  ClaimResult claim(const DisplayClaim& claimant, double now);
  ClaimResult letGo(const DisplayClaim& claimant, double now);
  std::optional<DisplayClaim> currentOwner(double now);

  // --- Video states.
  void noteVideoState(const ScreenVideoState& state);
  std::vector<ScreenVideoState> videoStates();

  // --- Facts.
  struct FactsView {
    std::shared_ptr<const InfoStore::Facts> facts;  // with the stage message while one is up; never null
    FactsText text;                                 // the same facts as JSON text
    int64_t revision = 0;
  };
  struct InfoChange {
    std::vector<std::string> forgotten;
    bool changed = false;
    std::optional<std::string> refused;  // why nothing changed: the update would pass a bound
  };
  // `postsMessage`: the update also carries a stage message text from this sender.
  InfoChange applyInfo(const InfoStore::Facts& values, const std::string& source, bool replace, bool postsMessage,
                       double now);
  // Senders silent for ten minutes are forgotten; with the view after, when any was.
  std::optional<std::pair<std::vector<std::string>, FactsView>> expireInfo(double now);
  FactsView facts();
  // The JSON pieces of facts made so far (see engine/FactsText.hpp); tests count them.
  std::uint64_t factPiecesMade();

  // --- Stage messages. Each change returns what to log; messagesChanged() saves the file.
  std::optional<ScreenMessage> postMessage(const ScreenMessageRequest& request, const std::string& id, double now);
  StageMessages::ClearOutcome takeDownMessage(const std::optional<std::string>& id);
  void saveMessages(const std::vector<ScreenSavedMessage>& list);
  std::optional<std::string> tickMessages(double now);
  std::optional<std::string> messageFromFact(const std::string& text, const std::string& source, double now);
  ScreenMessageState messageState();
  // Saves "messages.json" and answers the facts view to publish.
  FactsView messagesChanged();
  // The message state when it differs from the last one told (which it then becomes).
  std::optional<ScreenMessageState> changedMessageState();

  // --- Media keeping: the decisions; files are touched by the caller, outside the lock.
  MediaKeeper keeper();
  void noteNamed(const std::set<std::string>& hashes, double now);
  void noteStored(const std::vector<std::string>& stored, double now);
  // Returns the hashes of `kept` that are being removed; nothing, and nothing kept, for a sender without a list when
  // EngineLimits::kMaxKeepSources others have one. Only a list that keeps something holds a place: an empty list
  // removes its source's (an app's empty list stays, as its answer to a prune). The list arrives in steps, each a
  // short hold of the lock, so a long one never holds up frames or requests; lists arrive one at a time, so a
  // sender's list stays as it is between the steps.
  std::optional<std::set<std::string>> applyKeepList(const std::string& sender, const std::vector<std::string>& kept,
                                                     double now);
  // Senders showing a look without a keep list, ascending.
  std::vector<std::string> waitingForKeepLists();

  struct PrunePlan {
    std::vector<std::string> waitingFor;  // when non-empty, nothing is to be removed
    std::vector<std::string> candidates;  // ascending
  };
  // Dates what is stored and in use, then picks the files unnamed for `grace` seconds.
  PrunePlan planPrune(const std::vector<std::string>& stored, const std::set<std::string>& uploading,
                      const std::set<std::string>& library, double now, double grace);
  // Right before one file goes: whether it may still go and when it was last named. A file that
  // may go is marked as being removed until finishRemoval().
  std::optional<double> claimForPrune(const std::string& hash, const std::set<std::string>& library, double now,
                                      double grace);
  // Who names `hash` ("look:<sender>", "keep:<sender>", "playing"); when no one does, the file is
  // marked as being removed until finishRemoval().
  std::vector<std::string> claimForDelete(const std::string& hash, const std::set<std::string>& library);
  // After the store's removal: `removed` forgets the hash (unless it was named again meanwhile).
  void finishRemoval(const std::string& hash, bool removed, std::optional<double> namedAt);
  void notePrune(MediaPrune prune);
  // The keeper's part of the media summary.
  void fillSummary(MediaSummary& summary);

  // --- Frames.
  // Takes a frame's snapshot at `now`; a finished crossfade lets go of what faded out.
  Snapshot snapshot(double now);
  // The first events of a new listener after its health event.
  std::vector<DisplayEvent> currentEvents();

 private:
  const InfoStore::Facts& mergedFactsLocked();
  FactsView factsLocked();
  ScreenMessageState messageStateLocked();
  DisplayHealth healthLocked(double now, const std::string& version, const std::string& host, bool sinksStarting,
                             std::vector<SinkReading>* readings);
  void fillSummaryLocked(MediaSummary& summary);
  std::optional<DisplayClaim> currentOwnerLocked(double now);
  std::set<std::string> inUseLocked(const std::set<std::string>& library);
  std::vector<std::string> waitingForLocked();
  void noteNamedLocked(const std::set<std::string>& hashes, double now);
  void noteNamedLocked(const std::string& hash, double now);
  // The steps of applyKeepList().
  bool keepListPlace(const std::string& sender);
  std::size_t nameKeptHashes(const std::string& sender, std::size_t from, std::size_t count, double now);
  void nameHashes(std::span<const std::string> hashes, double now);
  std::vector<std::string> replaceKeepList(const std::string& sender, std::vector<std::string> kept, double now,
                                           std::set<std::string>& removing);
  void keeperChangedLocked();
  void saveLooksLocked();
  // Counts budget_ from scratch; an input it draws again waits no longer to come back.
  void countBudgetLocked();
  // An input's pictures went past what is left at `uptime`: `offAir`, it was drawn until now;
  // otherwise it was waiting to come back. True when that is to be told.
  bool notePastLocked(const std::string& id, double uptime, bool offAir);
  // An input is drawn again: true when that is to be told.
  bool noteBackLocked(const std::string& id);
  // How often the input went past and back in an interval that ended by `uptime`, to be told (0: nothing).
  int64_t flapsToTellLocked(const std::string& id, double uptime);
  // Counts `input` again at a picture of `size` whose count was `before` (none yet), at `uptime`.
  PictureCount recountInputLocked(const ScreenInput& input, ScreenSize size,
                                  std::optional<LayoutBudget::InputPicture> before, double uptime);

  // The state's lock, counting its holds: unlock() counts one change, unlockUnchanged() none.
  class CountingMutex {
   public:
    void lock() { mutex_.lock(); }
    bool try_lock() { return mutex_.try_lock(); }
    bool try_lock_until(std::chrono::system_clock::time_point until) { return mutex_.try_lock_until(until); }
    void unlock() {
      noteChange();
      mutex_.unlock();
    }
    void unlockUnchanged() { mutex_.unlock(); }
    void noteChange() { changes_.fetch_add(1, std::memory_order_release); }
    uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

   private:
    std::timed_mutex mutex_;
    std::atomic<uint64_t> changes_{0};
  };
  // A hold of the lock that only reads. With a heartbeat, its wait for the lock says that it still
  // waits; with std::try_to_lock, it waits not at all, and holds() says whether the lock was free.
  class ReadHold {
   public:
    explicit ReadHold(CountingMutex& mutex) : mutex_(mutex) { mutex_.lock(); }
    ReadHold(CountingMutex& mutex, const Heartbeat& heartbeat) : mutex_(mutex) { heartbeat.lock(mutex_); }
    ReadHold(CountingMutex& mutex, std::try_to_lock_t) : mutex_(mutex), holds_(mutex_.try_lock()) {}
    ~ReadHold() {
      if (holds_) mutex_.unlockUnchanged();
    }
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;
    bool holds() const { return holds_; }

   private:
    CountingMutex& mutex_;
    const bool holds_ = true;
  };

  const std::shared_ptr<StateFiles> files_;
  CountingMutex lock_;
  std::mutex keepListLock_;  // one keep list arrives at a time (applyKeepList); taken before lock_

  ScreenLayout layout_;
  LayoutBudget budget_;  // of layout_, mixes_ and inputPictures_: what frames draw and sinks are made for
  // The pictures of layout_'s inputs as they were received (drawn or only measured); forgotten when an
  // input changes or leaves.
  LayoutBudget::InputPictures inputPictures_;
  // Forgotten with inputPictures_ as well, by input id: since when (uptime) the pictures of an input
  // past the budget have fit what is left, with the size of the last of them, and the log of each
  // input that goes past and back.
  struct FitWait {
    double since = 0;
    ScreenSize size;
  };
  std::map<std::string, FitWait> fitSince_;
  struct FlapLog {
    double since = 0;       // uptime the interval began
    int64_t wentPast = 0;   // times the input's pictures went past what is left in it
    int64_t held = 0;       // lines it didn't tell
    bool pastTold = false;  // it told the input going past
    bool backTold = false;  // it told the input drawn again
  };
  std::map<std::string, FlapLog> flapLogs_;
  uint64_t layoutSerial_ = 0;
  uint64_t layoutsChanged_ = 0;  // counts layouts that differ from the one before
  uint64_t budgetToldFor_ = 0;   // the layoutsChanged_ whose budget sentence was told
  std::map<ScreenSource, SourceMix> mixes_;
  std::optional<ScreenTempo> tempo_;
  std::vector<ScreenSamplePoint> samplePoints_;
  std::vector<ScreenSample> samples_;
  uint64_t samplePointsGeneration_ = 0;
  std::optional<DisplayClaim> owner_;
  std::optional<double> ownerHeardAt_;
  std::map<std::string, OutputSinkRef> sinks_;
  std::shared_ptr<OutputFactory> factory_;
  std::map<std::string, SinkKey> madeFor_;
  std::map<std::string, double> fps_;
  int64_t keptLookBytes_ = 0;
  InfoStore info_;
  // The facts view of the last (facts, messages) revisions asked for, made again only when they move.
  FactsView view_;
  std::pair<int64_t, int64_t> viewMadeAt_{-1, -1};
  // The stage message's piece of the view's text, made again only when the messages' revision moves.
  FactPieces::Piece messagePiece_;
  int64_t messagePieceAt_ = -1;
  std::vector<ScreenVideoState> videoStates_;
  StageMessages messages_;
  std::optional<ScreenMessageState> toldMessages_;
  MediaKeeper keeper_;
  std::set<std::string> removing_;  // hashes whose files are being removed outside the lock
};

}  // namespace tarvel
