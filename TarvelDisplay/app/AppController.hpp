// The one application object of a windowed run. It reads the settings, builds and starts the
// display engine, the update prompt and the control API server, and holds the state the window and the menus show,
// copied out of the engine four times a second. Each property's signal fires only when its value really changed
// (field-by-field equality), so a refresh that finds nothing new wakes no view.
//
// It owns the three output settings: every assignment takes and writes the setting back at once and,
// while an engine exists, has the video sound mode recomputed and the engine handed a new output
// factory (which rebuilds every sink) on the controls' queue; "Windows on Top" does so only while
// outputs are in windows, and leaves the sound mode alone. Observers are told only of real changes.
//
// stop() closes the control API to changes, stops the engine and writes every queued state file and
// the pairing file; the application calls it when it quits, when the window closes and on SIGTERM
// and SIGINT. The first call does the work.
//
// Thread rules: main thread only, except screensShowing() (any thread; it takes only the engine's
// state lock, twice, not nested), the prune and the controls' engine work, which run on workers and
// report back through the main queue. The window's thread never waits behind a change, which may
// hold the engine's state or its sinks for seconds, nor behind a frame: previews are those the render
// queue leaves for the window at the width its cards draw them (DisplayEngine::shownPreviews()),
// shown as they are, shared and uncopied. Refresh takes the engine's and the sound's locks
// one at a time, never nested, and the engine's state only when no change holds it
// (DisplayEngine::statusIfFree()). A control that reaches the engine (the three output settings,
// Clear, the sound card, Look for sources) shows at once what the window knows (the setting, Clear
// at work, where the slider was left) and hands the engine's part to one of two queues, in the
// order of the clicks on each: the output settings, which wait for the sink lock (seconds for a
// device slow to open), to the output controls' queue; the others, which never need the sinks, to
// the controls' queue, so they never wait behind a setting. Its result shows when that is done:
// what is then in effect. There each is a change like the control API's: none begins once the quit
// has, and the quit waits for the ones being made (one a queue at most) as for the API's
// (ChangeGate). A control made later than it was clicked acts on what the window showed at the
// click, as a sibling's request that names what it saw: Clear takes down only the message the
// window showed, and a sound change takes its turn among the sound's changes at the click, so it
// never undoes a sibling's newer one.
// The pairing's buttons (Let in, Resume pairing, Forget) stay on this thread, so their answer
// shows at once: the pairing's lock, and the server's lists a forgotten computer leaves, are held
// for bookkeeping in memory only, never across a file, a wait or another lock.
#pragma once

#include <QImage>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/DisplayUpdater.hpp"
#include "app/OutputWindowSink.hpp"
#include "app/ScreenDirectory.hpp"
#include "control/ControlPairing.hpp"
#include "decklink/DeckLinkDevice.hpp"
#include "engine/DisplayEngine.hpp"
#include "media/MediaKeeper.hpp"
#include "media/VideoSound.hpp"
#include "model/DisplayHealth.hpp"
#include "model/ScreenLayout.hpp"
#include "model/ScreenMessage.hpp"
#include "model/ScreenVideo.hpp"
#include "ndi/NDISource.hpp"
#include "runtime/Heartbeat.hpp"

namespace tarvel {

class ControlServer;
class NDISupport;
class DeckLinkSupport;
class SerialQueue;
class SoundOutputListing;

class AppController final : public QObject {
  Q_OBJECT

 public:
  // What a run is built from; tests replace parts.
  struct Setup {
    // Makes the engine (default: DisplayEngine::make with a GPU of its own); may throw. An engine
    // whose GPU is still being made reports a failure to make it through the options'
    // onGPUFailure, which the controller sets: the control server then stops and the failure is
    // the start error, as when the engine can't be made at all.
    std::function<std::shared_ptr<DisplayEngine>(DisplayEngine::Options)> makeEngine;
    std::shared_ptr<SoundOutputListing> soundOutputs;  // default: the sound server's outputs
    std::shared_ptr<ScreenDirectory> screens;          // default: Qt's screens
    std::unique_ptr<UpdateDriver> updates;             // default: none (the scene gives the package manager's)
    DisplayUpdater::Hooks updaterHooks;
    uint16_t port = 51771;                      // the control API's; 0: any free port (tests)
    bool advertise = true;                      // announce the control API on the network
    std::shared_ptr<NDISupport> ndi;            // default: the process-wide NDI support
    std::shared_ptr<DeckLinkSupport> deckLink;  // default: the process-wide DeckLink support
    // Whether a quit signal came: the control API takes no change from then on, from its start
    // (QuitSignals::signalled in the application; none: only stop() closes it).
    bool (*quitSignalled)() = nullptr;
    // The quit's heartbeat (QuitSignals::heartbeat in the application): a refresh that waits behind
    // a long frame as the quit begins tells it that it still waits, and stop() tells it each step.
    Heartbeat quitHeartbeat;
    // Wires the application's quit (wireQuit) once the engine, the control server and the pairing
    // are made and before the server takes its first request: a quit signal that comes as the first
    // changes are answered then writes their files too. Called once, from the constructor.
    std::function<void(AppController&)> wireQuit;
  };

  AppController();
  explicit AppController(Setup setup);
  ~AppController() override;

  // The setting keys and the default of each.
  static constexpr const char* kShowOutputsKey = "showOutputs";
  static constexpr const char* kInWindowsKey = "outputsInWindows";
  static constexpr const char* kWindowsOnTopKey = "outputWindowsOnTop";
  static constexpr const char* kMediaGraceKey = "mediaGraceHours";

  const std::shared_ptr<DisplayEngine>& engine() const { return engine_; }
  const std::shared_ptr<DisplayUpdater>& updater() const { return updater_; }
  const std::optional<std::string>& startError() const { return startError_; }
  // The control API server; made only when the engine exists.
  ControlServer* server() const { return server_.get(); }
  const std::shared_ptr<ControlPairing>& pairing() const { return pairing_; }

  bool showOutputs() const { return showOutputs_; }
  bool inWindows() const { return inWindows_; }
  bool windowsOnTop() const { return windowsOnTop_; }
  void setShowOutputs(bool value);
  void setInWindows(bool value);
  void setWindowsOnTop(bool value);

  const std::optional<DisplayHealth>& health() const { return health_; }
  // What of the layout is past the pixel budget, by name (told with the health).
  const std::optional<LayoutBudget::Past>& budgetPast() const { return budgetPast_; }
  const ScreenLayout& layout() const { return layout_; }
  const std::map<std::string, QImage>& previews() const { return previews_; }
  const std::optional<ControlPairing::Code>& code() const { return code_; }
  const std::vector<ControlPairing::Client>& clients() const { return clients_; }
  // Why pairing is paused, or that the paired list isn't saved; told with the code (codeChanged).
  const std::optional<std::string>& pairingNote() const { return pairingNote_; }
  // Whether pairing from other computers is paused, which the window offers to end; with the code.
  bool pairingPaused() const { return pairingPaused_; }
  // Who asks to pair while no code shows, and how many more; with the code.
  const std::vector<ControlPairing::Asker>& pairingAskers() const { return pairingAskers_; }
  std::size_t pairingMoreAskers() const { return pairingMoreAskers_; }
  const std::vector<std::string>& pairingGaveWay() const { return pairingGaveWay_; }
  // The control API's state line: listening on its port, or starting.
  const std::optional<std::string>& listening() const { return listening_; }
  // Why the control API didn't start, when it didn't (told with listeningChanged).
  const std::optional<std::string>& controlFailure() const { return controlFailure_; }
  const std::optional<MediaSummary>& media() const { return media_; }
  bool pruning() const { return pruning_; }
  const std::optional<DisplaySound>& sound() const { return sound_; }
  const std::vector<ScreenVideoState>& videos() const { return videos_; }
  const ScreenMessageState& messages() const { return messages_; }
  const std::optional<NDISourceList>& ndiSources() const { return ndiSources_; }
  const std::shared_ptr<NDISupport>& ndi() const { return ndi_; }
  const std::optional<DeckLinkDeviceList>& deckLinkDevices() const { return deckLinkDevices_; }
  bool deckLinkReading() const { return deckLinkReading_; }

  // Copies the state out of the engine; does nothing without one.
  void refresh();
  // Copies only the pairing's state (the code, the paired list, the note and who asks), which
  // takes no more than the pairing's lock: what the pairing card's buttons need, at once.
  void refreshPairing();
  // A media prune for the window's button; nothing while one runs or without an engine.
  void pruneNow();
  // A change of sound output, level or delay from the window. Until it is made the sound shown
  // stays as the window left it, and a newer move of the same slider takes the place of one waiting.
  // Made late, it leaves alone what a change asked after the click has set; then the sound in
  // effect shows.
  void changeSound(const DisplaySoundChange& change);
  // Takes the message the window shows down for its Clear (one put up since stays up, and shows);
  // clearing() from the click until it is done.
  void clearMessage();
  bool clearing() const { return controlsWaiting_[size_t(Control::clear)] > 0; }
  // Starts the NDI source search for the window's button; the report shows once it has begun.
  void lookForSources();
  // Whether a control's engine work was asked and its result hasn't shown yet.
  bool controlsAtWork() const {
    return std::any_of(controlsWaiting_.begin(), controlsWaiting_.end(), [](int n) { return n > 0; });
  }
  // The application's output factory.
  std::shared_ptr<OutputFactory> outputFactory(bool showOutputs, bool inWindows, bool onTop);
  // Whether a display, SDI or NDI output is showing a picture (for the update prompt).
  bool screensShowing() const;
  // Closes the control API to changes, waits for the changes being made, stops the engine and writes
  // every queued state file and the pairing file; later calls do nothing. The set-up's
  // `quitHeartbeat` hears on this thread after the steps and while they wait (a change being made, a
  // frame being finished, the files being written), and after those of the controller's end: the
  // quit's backstop hears from it that the quit moves.
  void stop();
  static void stopEngine(const std::shared_ptr<DisplayEngine>& engine, const Heartbeat& heartbeat = {});
  // Set (from any thread) as the quit begins, before the event loop has taken it: refresh() then
  // copies nothing more.
  const std::shared_ptr<std::atomic<bool>>& quitting() const { return quitting_; }

  // The video sound mode for the output settings.
  static VideoSound::Mode soundModeFor(bool showOutputs, bool inWindows);
  // The engine's media grace for a stored "mediaGraceHours" (not a number, or below 1 hour: 1 hour).
  static double mediaGraceSeconds(double hours);

 signals:
  void showOutputsChanged();
  void inWindowsChanged();
  void windowsOnTopChanged();
  void healthChanged();
  void layoutChanged();
  void previewsChanged();
  void codeChanged();
  void clientsChanged();
  void listeningChanged();
  void mediaChanged();
  void pruningChanged();
  void soundChanged();
  void videosChanged();
  void messagesChanged();
  void ndiSourcesChanged();
  void deckLinkDevicesChanged();
  void startErrorChanged();

 private:
  // Sets `field` and tells `changed` only when the value really differs.
  template <class T>
  void assign(T& field, T value, void (AppController::*changed)()) {
    if (field == value) return;
    field = std::move(value);
    emit(this->*changed)();
  }
  void outputSettingChanged(const char* key, bool value, bool rebuild, bool touchSound);
  // The window's controls that reach the engine, asked on the main thread and made on a controls' queue.
  enum class Control { outputs, sound, clear, lookForSources, count };
  struct ControlRequest;
  struct ControlRequests;
  void request(ControlRequest request);
  // A controls' queue: makes one request; what it returns shows the result on the main thread.
  static std::function<void(AppController&)> perform(const ControlRequest& request, DisplayEngine& engine,
                                                     NDISupport& ndi);
  // Main thread: a request was made (or dropped as the quit began); its result shows unless a newer
  // request of the same control waits, which shows its own.
  void controlDone(Control control, const std::function<void(AppController&)>& shown);
  // The engine's GPU failed after the control server started: the server stops, the engine goes,
  // and the controller shows what a start without a GPU shows.
  void gpuFailed(const std::string& description);
  // Starts a DeckLink device read off the main thread when none runs and the last began 2 s ago.
  void refreshDeckLink(double uptime);

  std::shared_ptr<ScreenDirectory> screens_;
  std::shared_ptr<NDISupport> ndi_;            // shared with the rest of the process
  std::shared_ptr<DeckLinkSupport> deckLink_;  // shared with the rest of the process
  // The engine the window sinks post their surface work to; filled once the engine exists.
  std::shared_ptr<std::weak_ptr<DisplayEngine>> engineRef_ = std::make_shared<std::weak_ptr<DisplayEngine>>();
  std::shared_ptr<ControlPairing> pairing_;
  std::shared_ptr<DisplayEngine> engine_;
  std::unique_ptr<ControlServer> server_;  // goes before the engine it serves
  std::shared_ptr<DisplayUpdater> updater_;
  std::optional<std::string> startError_;
  bool stopped_ = false;
  Heartbeat quitBeat_;  // from the set-up, for the steps of the teardown too
  const std::shared_ptr<std::atomic<bool>> quitting_ = std::make_shared<std::atomic<bool>>(false);

  bool showOutputs_ = true;
  bool inWindows_ = false;
  bool windowsOnTop_ = true;
  std::optional<DisplayHealth> health_;
  std::optional<LayoutBudget::Past> budgetPast_;
  ScreenLayout layout_;
  std::map<std::string, QImage> previews_;
  // The engine's picture each of `previews_` shows, so an unchanged one keeps its image.
  std::map<std::string, ShownPreviews::Picture> previewPictures_;
  std::optional<ControlPairing::Code> code_;
  std::vector<ControlPairing::Client> clients_;
  std::optional<std::string> pairingNote_;
  bool pairingPaused_ = false;
  std::vector<ControlPairing::Asker> pairingAskers_;
  std::size_t pairingMoreAskers_ = 0;
  std::vector<std::string> pairingGaveWay_;
  std::optional<std::string> listening_;
  std::optional<std::string> controlFailure_;
  std::optional<MediaSummary> media_;
  bool pruning_ = false;
  std::optional<DisplaySound> sound_;
  std::vector<ScreenVideoState> videos_;
  ScreenMessageState messages_;
  std::optional<NDISourceList> ndiSources_;
  std::optional<DeckLinkDeviceList> deckLinkDevices_;
  double deckLinkReadAt_ = -std::numeric_limits<double>::infinity();  // uptime the last read began
  bool deckLinkReading_ = false;
  QTimer timer_;
  std::shared_ptr<SerialQueue> work_;          // the prune, off the main thread
  std::shared_ptr<SerialQueue> deckLinkWork_;  // the DeckLink device reads, off the main thread
  // The controls' engine work, on two queues: the output settings', which wait for the sink lock, and
  // the other controls'. On each, one request at a time in the order
  // asked: one drain at most waits on the queue and takes the requests as they come. Folding bounds
  // them: a request that comes while one of the same control waits last takes its place (the newer
  // setting, slider value or Clear is all that was wanted), so one more waits only when the operator
  // moves to another control.
  struct ControlLane {
    std::shared_ptr<ControlRequests> requests;
    std::shared_ptr<SerialQueue> queue;
  };
  std::array<ControlLane, 2> controlLanes_;                    // the output settings', the others'
  std::array<int, size_t(Control::count)> controlsWaiting_{};  // asked and not yet made, by control
};

}  // namespace tarvel
