// The route table of the control API and the pairing gate in front of it: turns one complete
// request into one reply by calling the display engine, the pairing or a process-wide service.
//
// The gate: the control header is required on every path; "/health", "/pair/request" and "/pair"
// are open; a loopback peer passes without a token only when its "host" header is absent or names
// this computer (localhost, 127.x, [::1] or the host name) and it sends no "origin" header, so a
// web page that rebinds its name to 127.0.0.1 still needs a token; everyone else needs a bearer
// token from pairing.
//
// Thread rules: no state of its own beyond what it is made with. Every member runs on the strand
// of the connection that carried the request, many at once; the engine and the pairing guard
// themselves. No lock is held while a reply is encoded.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "control/ChangeGate.hpp"
#include "control/ControlLimits.hpp"
#include "control/HTTPMessage.hpp"
#include "control/HealthReply.hpp"
#include "control/MediaUpload.hpp"
#include "engine/FactsText.hpp"

namespace tarvel {

class Clock;
class ControlConnection;
class ControlPairing;
class DisplayEngine;
class EventStream;
struct ScreenInfoValue;
struct ScreenMessageState;

class ControlRoutes {
 public:
  struct Setup {
    std::shared_ptr<DisplayEngine> engine;
    std::shared_ptr<ControlPairing> pairing;
    std::shared_ptr<Clock> clock;  // now(): wall-clock Unix seconds for the pairing and the gate
    std::string hostName;          // this computer's name, as a "host" header may carry it
    // The application's "check for updates" action, run through `mainQueue`; none on a build
    // that updates through the system's package manager.
    std::function<void()> checkForUpdates;
    std::function<void(std::function<void()>)> mainQueue;
    // The device reports of GET "/ndi/sources" and GET "/decklink/devices" in place of the
    // engine's own supports (tests); without one, "/ndi/sources" asks the engine's NDI support
    // and "/decklink/devices" answers 503.
    std::function<HTTPResponse()> ndiSources;
    std::function<HTTPResponse()> deckLinkDevices;
    ControlLimits limits;
  };

  explicit ControlRoutes(Setup setup);

  // The gate's word on one request. The token is checked here once per request (it hashes, takes
  // the pairing's lock and may queue a last-seen write); the address slots and the route use this
  // answer instead of checking again.
  struct Admission {
    std::optional<HTTPResponse> refusal;  // none: the request goes through
    bool token = false;                   // it carried a paired client's token
    std::optional<std::string> client;    // that client's id
    bool trusted = false;                 // a loopback peer that passes without a token
    // The computer the client counts for (PairedComputers), set by the server: what it may hold
    // at once is shared out by computer.
    std::optional<std::string> computer;
  };
  Admission admit(const HTTPHead& head, bool local) const;

  // Whether a loopback peer may pass without a token (see the header comment).
  bool trustedLocal(const HTTPHead& head, bool local) const;

  // "/health", "/pair/request" and "/pair": passed by the gate without a token.
  static bool isOpenPath(std::string_view path);

  // One complete request's reply; runs the gate (admit) first. A route that throws is answered 500
  // (413 for a body of more JSON values than the limits take, counted before any is built); nothing leaves this call.
  HTTPResponse route(const HTTPRequest& request, const ControlConnection& connection) const;
  // The same for a request whose head went through admit(): its answer is used as it stands.
  HTTPResponse route(const HTTPRequest& request, const ControlConnection& connection, const Admission& admitted) const;

  // The streaming routes: "/events" (any method) and PUT "/media/<name>" take the connection
  // over once the gate passed (`admitted`), before any body is read. True when the request was one of them.
  bool takeOver(const std::shared_ptr<ControlConnection>& connection, const HTTPHead& head, std::string& rest,
                const Admission& admitted) const;
  // Ends every upload in progress and refuses new ones; returns once no writer holds a connection,
  // or after ControlLimits::uploadsEndSeconds with the writers still busy logged.
  void endUploads() const;
  // Runs on each upload's writer before it writes a chunk (tests: a disk that hangs).
  void setUploadBeforeWriteForTesting(std::function<void()> hook) const;
  // Runs as a change's answer is about to go out, before it looks whether the quit began; set before
  // requests come.
  void setBeforeAnswerForTesting(std::function<void()> hook) const;
  std::size_t uploadsInProgress() const;

  // Routes whose work waits on the disk (POST "/media/prune", DELETE "/media/<sha256>"): the
  // server runs them off its connection threads.
  static bool worksOnDisk(const HTTPHead& head);

  const Setup& setup() const { return setup_; }
  // Closed as the program quits: changes are refused from then on (see ChangeGate).
  const std::shared_ptr<ChangeGate>& changes() const { return changes_; }
  static HTTPResponse quittingReply();
  std::size_t eventListeners() const;

  // Words for people: "lights" → "Tarvel Lights", "content" → "Tarvel Content".
  static std::string senderAppName(const std::string& sender);
  // One reason of a refused delete ("look:lights", "keep:content", "playing") for people.
  static std::string inUseText(const std::string& reason);

 private:
  ScreenMessageState messageStateNow() const;
  FactsText factsNow() const;
  // The facts as a reply whose body every reader of the same view shares (FactsReplies).
  HTTPResponse factsReply(const FactsText& facts) const;
  HTTPResponse dispatch(const HTTPRequest& request, const ControlConnection& connection,
                        const Admission& admitted) const;
  HTTPResponse health(bool authorized, bool local) const;
  // A sibling's name as it is kept: 60 characters, and the bytes and combining runs of the limits.
  std::string pairingName(std::string_view given) const;
  HTTPResponse requestPairingCode(const HTTPRequest& request, const ControlConnection& connection) const;
  HTTPResponse pair(const HTTPRequest& request, const ControlConnection& connection) const;
  HTTPResponse stateRoute(const HTTPRequest& request, const ControlConnection& connection, bool& matched) const;
  HTTPResponse mediaRoute(const HTTPRequest& request, const ControlConnection& connection, bool& matched) const;

  // Waits for the state files and the pairing file queued so far.
  void waitForFiles() const;
  static void waitForFiles(const std::shared_ptr<DisplayEngine>& engine,
                           const std::shared_ptr<ControlPairing>& pairing);
  // What an answer to a change made before the quit began does just before it goes out: it waits for
  // the files when the quit has begun since.
  std::function<void()> filesBeforeAnswer() const;

  Setup setup_;
  std::shared_ptr<EventStream> events_;
  const std::shared_ptr<ChangeGate> changes_ = std::make_shared<ChangeGate>();
  const std::unique_ptr<MediaUploads> uploads_ = std::make_unique<MediaUploads>();
  struct TestHook {
    std::mutex lock;
    std::function<void()> hook;  // lock
  };
  const std::shared_ptr<TestHook> beforeAnswerForTesting_ = std::make_shared<TestHook>();
  const std::unique_ptr<HealthReply> healthReply_ = std::make_unique<HealthReply>();
  // The facts' text last joined for a reply: readers of the same view share it, however many and
  // however slow. The text holds its view, so the view's pieces can't be made again at the same
  // addresses while it is known. Once no reply sends it, the next view is joined into its memory:
  // a large block made afresh is faulted in page by page (runtime/Allocator.hpp maps large blocks
  // on their own), which cost more than the join itself. So one text is kept beside the facts.
  struct JoinedFacts {
    FactsText view;
    std::string text;
  };
  struct FactsReplies {
    std::mutex lock;
    std::shared_ptr<JoinedFacts> last;
  };
  const std::unique_ptr<FactsReplies> factsReplies_ = std::make_unique<FactsReplies>();
};

}  // namespace tarvel
