/*
 * Answers HTTP requests that read or change a running display. admit decides who may ask, takeOver
 * keeps the connection itself for event streams and media uploads, and route handles the rest
 * through dispatch, which tries the health and pairing paths, then stateRoute, then mediaRoute.
 * Those turn a request body into engine or pairing calls and the outcome into a reply. Changes
 * pass a gate, changes_: once it closes, new ones get a 503, and one already being made is
 * answered after its files are written. Facts replies share one cached text, guarded by a lock.
 */
#include "control/ControlRoutes.hpp"

#include <arpa/inet.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include "control/ControlConnection.hpp"
#include "control/ControlPairing.hpp"
#include "control/EventStream.hpp"
#include "control/MediaUpload.hpp"
#include "engine/DisplayEngine.hpp"
#include "engine/EngineLimits.hpp"
#include "media/MediaStore.hpp"
#include "media/VideoSound.hpp"
#include "model/Json.hpp"
#include "model/ScreenInfo.hpp"
#include "model/ScreenLayout.hpp"
#include "model/ScreenLook.hpp"
#include "model/ScreenMessage.hpp"
#include "model/ScreenVideo.hpp"
#include "model/Text.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Log.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {

namespace {

// Folds only ASCII letters, whatever the locale, which is enough to compare host names; other
// bytes pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An empty text counts as not all digits, so hostOf refuses "localhost:" with nothing after the
// colon.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The host of a "host" header value, without its port; nothing when the value is malformed.
std::optional<std::string> hostOf(std::string_view value) {
  // An IPv6 address is full of colons, so the bracketed form must be dealt with before the search
  // for a port colon below. "[::1]:8080" has its bracket at index 4 and ":8080" after it, and
  // gives "[::1]": the brackets stay, and trustedLocal compares against that form.
  if (!value.empty() && value.front() == '[') {
    std::size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = value.substr(close + 1);
    if (!after.empty() && !(after.front() == ':' && allDigits(after.substr(1)))) return std::nullopt;
    return lower(value.substr(0, close + 1));
  }
  // The first colon must start the port. "LocalHost:8080" gives "localhost", while an IPv6 address
  // without brackets, such as "::1", is refused because ":1" after its first colon is not all
  // digits.
  std::size_t colon = value.find(':');
  if (colon != std::string_view::npos) {
    if (!allDigits(value.substr(colon + 1))) return std::nullopt;
    value = value.substr(0, colon);
  }
  return lower(value);
}

bool isLoopbackIPv4(const std::string& host) {
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

// Paths that admit lets through without a token, matched exactly and for any method. They still
// need the control header, and a method that dispatch has no route for ends in its 404.
constexpr const char* kOpenPaths[] = {"/health", "/pair/request", "/pair"};

}  // namespace

// The two engine reads that must see the state under its lock: the engine takes it itself.
ScreenMessageState ControlRoutes::messageStateNow() const {
  return setup_.engine->messageState();
}

FactsText ControlRoutes::factsNow() const {
  return setup_.engine->infoText();
}

// Answers with the joined text of these facts, joining it again only when the cached one was made
// from a different view. The cached object is reused when no reply still holds it, which keeps its
// string's storage; otherwise a new one is made, so that a text being sent never changes under its
// reader.
HTTPResponse ControlRoutes::factsReply(const FactsText& facts) const {
  std::shared_ptr<const JoinedFacts> joined;
  {
    // Joined once while others wait for it: they would only join the same text beside it.
    std::lock_guard hold(factsReplies_->lock);
    // A reference to the shared slot, not a copy of the pointer: a copy would raise the use count,
    // so the test for 1 below could not succeed, and the reset and the move would miss the cache.
    std::shared_ptr<JoinedFacts>& last = factsReplies_->last;
    if (!last || !last->view.sameView(facts)) {
      // Replies hand out their hold of the text only under this lock: held here alone, nobody
      // else can come to hold it while it is joined again.
      std::shared_ptr<JoinedFacts> next;
      if (last && last.use_count() == 1) {
        // The count is read relaxed: the fence orders this write after the reads of the last reply
        // that let the text go (a connection sending it from another thread), which the count's
        // drop released.
        std::atomic_thread_fence(std::memory_order_acquire);
        next = last;
      } else {
        next = std::make_shared<JoinedFacts>();
      }
      next->view = facts;
      // The view is already the new one here, so on failure the cache is dropped. Left in place,
      // it would match the next request for the same facts and hand out a text that was never
      // finished.
      if (!facts.objectInto(next->text)) {
        last.reset();
        return jsonTextReply(std::nullopt);
      }
      last = std::move(next);
    }
    joined = last;
  }
  HTTPResponse response;
  // This pointer shows only the string but shares ownership of the whole JoinedFacts. As long as
  // the reply lives, the use count stays above 1, and that is what stops the text from being
  // joined over while it is sent.
  response.sharedBody = std::shared_ptr<const std::string>(joined, &joined->text);
  return response;
}

// The event stream is built from setup_, because the parameter has been moved from by then.
// Members are initialised in the order they are declared, so setup_ has to be declared before
// events_.
ControlRoutes::ControlRoutes(Setup setup)
    : setup_(std::move(setup)), events_(std::make_shared<EventStream>(setup_.engine, setup_.limits)) {}

// Decided from the method and path alone, before anything is looked up: every DELETE under /media/
// counts, even one whose name mediaRoute then refuses as no hash.
bool ControlRoutes::worksOnDisk(const HTTPHead& head) {
  return (head.method == "POST" && head.path == "/media/prune") ||
         (head.method == "DELETE" && head.path.starts_with("/media/"));
}

std::size_t ControlRoutes::eventListeners() const {
  return events_->listeners();
}

// Returns true when the connection has been handed on or already answered, so the caller must not
// route the request as well. On false, rest has not been touched and the request goes on to route.
// It does not look at admitted.refusal, so a refused request has to be answered before this is
// called.
bool ControlRoutes::takeOver(const std::shared_ptr<ControlConnection>& connection, const HTTPHead& head,
                             std::string& rest, const Admission& admitted) const {
  if (head.path == "/events") {
    events_->open(connection, head, std::move(rest), admitted.computer);
    return true;
  }
  // A keep list shares the prefix and the method of an upload, but its body is a small JSON list,
  // which mediaRoute reads as an ordinary request.
  if (head.method == "PUT" && head.path.starts_with("/media/") && head.path != "/media/keep") {
    // An upload already under way still lands: its file is written before it is answered, and the
    // keeper notes every file of the media folder when the program starts again.
    if (changes_->closed()) {
      connection->reply(quittingReply(), &head, std::nullopt);
      return true;
    }
    uploads_->receive(setup_.engine->store().shared_from_this(), connection, head, std::move(rest));
    return true;
  }
  return false;
}

void ControlRoutes::setUploadBeforeWriteForTesting(std::function<void()> hook) const {
  uploads_->setBeforeWriteForTesting(std::move(hook));
}

std::size_t ControlRoutes::uploadsInProgress() const {
  return uploads_->inProgress();
}

void ControlRoutes::endUploads() const {
  uploads_->endAll(setup_.limits.uploadsEndSeconds);
}

// Decides whether a peer may do without a token. Being on this computer is not enough: browsers
// add an origin header to requests made by pages of other sites, and such a request then needs a
// token like one from the network. The host header must also name this computer, so a page reached
// under some other name does not count as local.
bool ControlRoutes::trustedLocal(const HTTPHead& head, bool local) const {
  if (!local || head.header("origin")) return false;
  const std::string* value = head.header("host");
  // A missing host header passes, since a simple local client may leave it out; one that is there
  // but malformed does not.
  if (!value) return true;
  std::optional<std::string> host = hostOf(*value);
  if (!host) return false;
  return *host == "localhost" || *host == "[::1]" || isLoopbackIPv4(*host) ||
         (!setup_.hostName.empty() && *host == lower(setup_.hostName));
}

bool ControlRoutes::isOpenPath(std::string_view path) {
  for (const char* open : kOpenPaths)
    if (path == open) return true;
  return false;
}

// Checks run in a fixed order: the control header, then local trust, then the token, then whether
// the path is open. The result carries either a refusal or the facts that later steps rely on:
// trusted, token and the paired client.
ControlRoutes::Admission ControlRoutes::admit(const HTTPHead& head, bool local) const {
  Admission out;
  // Only the presence of the header counts, not its value. A web page can't add a header of its
  // own to a request for another site unless that site agrees first, so this holds for the open
  // paths too.
  if (!head.header("x-tarvel-display-control")) {
    out.refusal = HTTPResponse::error(403, "missing the x-tarvel-display-control header");
    return out;
  }
  out.trusted = trustedLocal(head, local);
  // A trusted peer needs no token, on any path; everyone else's is checked here, once.
  std::optional<std::string> token = head.bearerToken();
  // The token is looked up even for open paths, because dispatch tells health whether the caller
  // is paired. For a trusted peer it is not, so client stays empty there even if a token was sent.
  if (!out.trusted && token) out.client = setup_.pairing->authorizedClient(token, setup_.clock->now());
  out.token = out.client.has_value();
  if (isOpenPath(head.path) || out.trusted || out.token) return out;
  // The two texts tell a token that no longer matches a client from no token at all. Both carry
  // needsPairing, so a program can react without reading the words.
  out.refusal = HTTPResponse::error(
      401,
      token ? "Not paired any more. Pair with Tarvel Display again." : "Not paired. Pair with Tarvel Display first.",
      Json{{"needsPairing", true}});
  return out;
}

// For callers that have not admitted the request yet; one that already holds an Admission passes
// it to the overload below, which saves looking the token up twice.
HTTPResponse ControlRoutes::route(const HTTPRequest& request, const ControlConnection& connection) const {
  return route(request, connection, admit(request.head, connection.local()));
}

// Wraps dispatch with what holds for every request: a bound on the JSON values in the body, the
// gate for changes, and a 500 in place of an exception, so that none leaves this method.
HTTPResponse ControlRoutes::route(const HTTPRequest& request, const ControlConnection& connection,
                                  const Admission& admitted) const {
  try {
    // Every value takes a byte at least, so only a body that long is counted before a tree of it exists.
    const std::size_t values = setup_.limits.jsonValues;
    if (request.body.size() > values && jsonValuesBeyond(request.body, values))
      return HTTPResponse::error(413, "a request body holds at most " + std::to_string(values) + " JSON values");
    // Reads and refused requests go straight to dispatch: they write nothing, so they can still be
    // answered while the program quits and are not counted as changes under way.
    if (admitted.refusal || !ChangeGate::isChange(request.head.method)) return dispatch(request, connection, admitted);
    if (!changes_->enter()) return quittingReply();
    HTTPResponse response;
    try {
      response = dispatch(request, connection, admitted);
    } catch (...) {
      // Every successful enter must be matched by one leave, on this path too; otherwise the gate
      // would go on counting a change that has already ended. The outer handler then turns the
      // exception into a 500.
      changes_->leave();
      throw;
    }
    // The quit began while this change was being made: it is answered once its files are written.
    // Or it may begin before the answer goes out, which is looked at then, as late as can be.
    if (changes_->leave()) {
      waitForFiles();
    } else {
      response.beforeSending = filesBeforeAnswer();
    }
    return response;
  } catch (const std::exception& error) {
    Logger::control().error(std::string("a control route failed: ") + error.what());
    return HTTPResponse::error(500, std::string("Tarvel Display couldn’t answer this request: ") + error.what());
  } catch (...) {
    Logger::control().error("a control route failed");
    return HTTPResponse::error(500, "Tarvel Display couldn’t answer this request.");
  }
}

HTTPResponse ControlRoutes::quittingReply() {
  return HTTPResponse::error(
      503, "Tarvel Display is quitting, so it takes no more changes; send this again once it runs again.");
}

void ControlRoutes::waitForFiles() const {
  waitForFiles(setup_.engine, setup_.pairing);
}

// The empty job comes back only after the jobs queued ahead of it have run, so the engine's
// pending writes are done by then; the pairing waits for its own. Either pointer may be null, as
// filesBeforeAnswer passes on whatever its weak pointers still yield.
void ControlRoutes::waitForFiles(const std::shared_ptr<DisplayEngine>& engine,
                                 const std::shared_ptr<ControlPairing>& pairing) {
  if (engine) engine->persistQueue().sync([] {});
  if (pairing) pairing->waitForWrites();
}

// Makes the step that runs just before a change's reply goes out. It waits for the files only if
// the gate has closed since the change was made, so in normal running an answer is not held up by
// disk writes.
std::function<void()> ControlRoutes::filesBeforeAnswer() const {
  // Weak: a reply that outlives the server (dropped on its way out) keeps neither alive.
  return [changes = changes_, engine = std::weak_ptr<DisplayEngine>(setup_.engine),
          pairing = std::weak_ptr<ControlPairing>(setup_.pairing), testing = beforeAnswerForTesting_] {
    std::function<void()> hook;
    {
      // The hook is copied under the lock and called after its release, so it may block or set
      // another hook without a deadlock.
      std::lock_guard hold(testing->lock);
      hook = testing->hook;
    }
    if (hook) hook();
    if (changes->closed()) waitForFiles(engine.lock(), pairing.lock());
  };
}

void ControlRoutes::setBeforeAnswerForTesting(std::function<void()> hook) const {
  std::lock_guard hold(beforeAnswerForTesting_->lock);
  beforeAnswerForTesting_->hook = std::move(hook);
}

// Picks the handler for an admitted request; a refusal is returned before any path is looked at.
// The pairing paths come before the two route tables and need no token, as admit lets them
// through.
HTTPResponse ControlRoutes::dispatch(const HTTPRequest& request, const ControlConnection& connection,
                                     const Admission& admitted) const {
  const bool local = connection.local();
  if (admitted.refusal) return *admitted.refusal;
  const std::string& method = request.head.method;
  const std::string& path = request.head.path;
  if (method == "GET" && path == "/health") return health(admitted.trusted || admitted.token, local);
  if (method == "POST" && path == "/pair/request") return requestPairingCode(request, connection);
  if (method == "POST" && path == "/pair") return pair(request, connection);
  bool matched = false;
  // matched tells an answer from no answer: a route that ran and failed sets it as well, so its
  // own 400 or 409 is returned and is not replaced by the 404 below.
  HTTPResponse response = stateRoute(request, connection, matched);
  if (matched) return response;
  response = mediaRoute(request, connection, matched);
  if (matched) return response;
  // A known path with the wrong method ends here too: DELETE /layout gets this 404, not a 405.
  return HTTPResponse::error(404, "no route for " + method + " " + path);
}

// Unpaired callers get an answer as well, since the path is open. Whether the caller is authorised
// and local is passed on to the reply's maker, not acted on here.
HTTPResponse ControlRoutes::health(bool authorized, bool local) const {
  DisplayEngine& engine = *setup_.engine;
  const double clock = engine.options().clock->now();
  return healthReply_->reply(engine.healthView(), authorized, local, clock);
}

namespace {

// Rounds up, so that nobody is told to come back too early: 61 seconds give "2 minutes" and 60
// give "a minute". Anything under a second, zero and negatives included, is taken as 1 and also
// gives "a minute". The value must be finite, as infinity can't be converted to a long.
std::string minutesText(double seconds) {
  const auto minutes = static_cast<long>(std::ceil(std::max(seconds, 1.0) / 60));
  return minutes == 1 ? "a minute" : std::to_string(minutes) + " minutes";
}

// The counts are kept per address, so the replies speak of the address, not of a computer.
HTTPResponse lockedOutReply(double waitSeconds) {
  return HTTPResponse::error(
      429, "Too many wrong pairing codes came from this address. Try again in " + minutesText(waitSeconds) + ".",
      Json{{"showing", false}});
}

std::string forAnotherText(double waitSeconds) {
  return "Tarvel Display is showing a pairing code for another computer. Try again in " + minutesText(waitSeconds) +
         ".";
}

HTTPResponse pausedReply(double waitSeconds) {
  // An infinite wait stands for a pause that only ends when someone resumes it. It has to be
  // caught before minutesText, which can't turn it into a number of minutes.
  if (std::isinf(waitSeconds))
    return HTTPResponse::error(
        429, "Pairing is paused after too many wrong codes from the network, until it is resumed on Tarvel Display.",
        Json{{"showing", false}});
  return HTTPResponse::error(
      429,
      "Pairing is paused after too many wrong codes from the network. Try again in " + minutesText(waitSeconds) + ".",
      Json{{"showing", false}});
}

}  // namespace

// A name that is too long is cut, not refused, because it is only shown to people. The source of a
// keep list is a key and is refused instead.
std::string ControlRoutes::pairingName(std::string_view given) const {
  return firstCharacters(given, 60, setup_.limits.nameBytes, setup_.limits.codePointsPerCharacter);
}

// Asks the pairing to show a code and turns its outcome into a reply. Every reply says in
// "showing" whether a code is up for this caller, so a client can decide by that field alone.
HTTPResponse ControlRoutes::requestPairingCode(const HTTPRequest& request, const ControlConnection& connection) const {
  std::string name;
  // The body is optional here: no body, broken JSON, a missing name and a name of only spaces or
  // tabs all lead to "Another Mac" and not to an error.
  if (auto body = parseBody(request.body); body && body->is_object())
    if (auto given = JsonObject::of(*body)->string("name")) name = std::string(trimSpacesAndTabs(*given));
  name = name.empty() ? "Another Mac" : pairingName(name);
  const ControlPairing::RequestOutcome outcome =
      setup_.pairing->requestCode(name, setup_.clock->now(), {connection.peer(), connection.local()});
  // Only showing leaves the switch and reaches the 200 below. A new kind needs its own case that
  // returns, or it would be answered as if a code were up.
  switch (outcome.kind) {
    case ControlPairing::RequestOutcome::Kind::showing:
      break;
    case ControlPairing::RequestOutcome::Kind::lockedOut:
      return lockedOutReply(outcome.waitSeconds);
    case ControlPairing::RequestOutcome::Kind::paused:
      return pausedReply(outcome.waitSeconds);
    case ControlPairing::RequestOutcome::Kind::tooOften:
      return HTTPResponse::error(429,
                                 "Pairing codes were asked for too often from this address. Try again in " +
                                     minutesText(outcome.waitSeconds) + ".",
                                 Json{{"showing", false}});
    case ControlPairing::RequestOutcome::Kind::noRandom:
      return HTTPResponse::error(500, "Tarvel Display couldn’t make a pairing code.", Json{{"showing", false}});
    case ControlPairing::RequestOutcome::Kind::forAnother:
      return HTTPResponse::error(409, forAnotherText(outcome.waitSeconds), Json{{"showing", false}});
  }
  return HTTPResponse::json(200, Json{{"ok", true}, {"seconds", 120}, {"showing", true}});
}

// Trades a code for a token. Unlike the request for a code, this one needs a usable body: without
// both "code" and "id" it stops at a 400 before the pairing is asked, so such a request can't
// count as a wrong entry.
HTTPResponse ControlRoutes::pair(const HTTPRequest& request, const ControlConnection& connection) const {
  std::optional<Json> body = parseBody(request.body);
  std::optional<JsonObject> object = body ? JsonObject::of(*body) : std::nullopt;
  std::optional<std::string> code = object ? object->string("code") : std::nullopt;
  std::optional<std::string> id = object ? object->string("id") : std::nullopt;
  if (!code || !id) return HTTPResponse::error(400, R"(expected {"code", "id", "name"})");
  // object is certainly set here: without it, code and id would be empty and the check above would
  // have returned.
  std::optional<std::string> given = object->string("name");
  const std::string name = given ? pairingName(*given) : "Another Mac";
  ControlPairing::PairOutcome outcome =
      setup_.pairing->pair(*code, *id, name, setup_.clock->now(), {connection.peer(), connection.local()});
  switch (outcome.kind) {
    case ControlPairing::PairOutcome::Kind::paired:
      return HTTPResponse::json(200, Json{{"ok", true}, {"token", outcome.token}});
    case ControlPairing::PairOutcome::Kind::noCode:
      return HTTPResponse::error(409, "No pairing code is showing on Tarvel Display. Ask for one again.");
    case ControlPairing::PairOutcome::Kind::wrongCode:
      return HTTPResponse::error(401, "That isn’t the code showing on Tarvel Display.");
    case ControlPairing::PairOutcome::Kind::ranOut:
      return HTTPResponse::error(401, "That code ran out. Ask for a new one.");
    case ControlPairing::PairOutcome::Kind::lockedOut:
      return lockedOutReply(outcome.waitSeconds);
    case ControlPairing::PairOutcome::Kind::paused:
      return pausedReply(outcome.waitSeconds);
    case ControlPairing::PairOutcome::Kind::notSaved:
      return HTTPResponse::error(500, "Tarvel Display couldn’t save the pairing, so it didn’t pair: " + outcome.whyNot);
    case ControlPairing::PairOutcome::Kind::forAnother:
      return HTTPResponse::error(409, forAnotherText(outcome.waitSeconds));
    case ControlPairing::PairOutcome::Kind::forAddressAsked:
      return HTTPResponse::error(
          409, "That code is for the address it was asked from, not this one. Enter it from that address.");
    case ControlPairing::PairOutcome::Kind::endedByWrong:
      return HTTPResponse::error(401, "That code ended after five wrong entries from this address. Ask for a new one.");
  }
  // Each kind listed above returns, so this line answers only a kind that has no case.
  return HTTPResponse::error(500, "couldn’t pair");
}

// --- State routes -------------------------------------------------------------------------------

namespace {

// Gives a list that is already JSON the encode method of the model types, so that jsonReply can
// take it like them.
struct ListReply {
  Json list;
  Json encode() const { return list; }
};

template <class R>
std::optional<R> decodeBody(const HTTPRequest& request) {
  // Broken JSON and JSON of the wrong shape both give nothing, so a route has a single failure to
  // answer and replies with the shape it expects.
  std::optional<Json> body = parseBody(request.body);
  if (!body) return std::nullopt;
  return R::decode(*body);
}

// The elements of a JSON array that decode, in order; nothing when the body is not an array.
template <class R>
std::optional<std::vector<R>> decodeList(const HTTPRequest& request, std::size_t limit) {
  // The limit counts the elements sent, before any is decoded: with a limit of 3, an array of four
  // is refused even if only two would decode. Within the limit, an element that does not decode is
  // left out and the rest are kept.
  std::optional<Json> body = parseBody(request.body);
  if (!body || !body->is_array() || body->size() > limit) return std::nullopt;
  std::vector<R> out;
  for (const Json& element : *body)
    if (auto value = ScreensLenient<R>::decode(element).value) out.push_back(std::move(*value));
  return out;
}

}  // namespace

// Handles layout, look, tempo, samples, facts, messages and claims. matched is set at the start
// and cleared only at the very end, so each return in between counts as the answer, errors
// included.
HTTPResponse ControlRoutes::stateRoute(const HTTPRequest& request, const ControlConnection&, bool& matched) const {
  DisplayEngine& engine = *setup_.engine;
  const std::string& method = request.head.method;
  const std::string& path = request.head.path;
  matched = true;
  if (method == "GET" && path == "/layout") return jsonReply(engine.layout());
  if (method == "PUT" && path == "/layout") {
    auto layout = decodeBody<ScreenLayout>(request);
    if (!layout) return HTTPResponse::error(400, "expected a ScreenLayout");
    if (auto refused = engine.applyLayout(*layout)) return HTTPResponse::error(400, *refused);
    return jsonReply(engine.health());
  }
  if (method == "PUT" && path == "/look") {
    auto look = decodeBody<ScreenLook>(request);
    if (!look) return HTTPResponse::error(400, "expected a ScreenLook");
    // Missing media does not make the request fail: the reply is still a 200, and it lists what
    // the look names but the display lacks, so the sender can upload it.
    std::vector<std::string> missing = engine.applyLook(*look);
    return jsonReply(engine.health(), 200, Json{{"missingMedia", missing}});
  }
  if (method == "POST" && path == "/tempo") {
    auto tempo = decodeBody<ScreenTempo>(request);
    // The range is tested as a negated "inside", because NaN fails every comparison and would slip
    // past a test for "outside". Infinity is stopped by the upper bound, and beatAt needs its own
    // check as it has no range.
    if (!tempo || !(tempo->bpm > 0 && tempo->bpm <= 999) || !std::isfinite(tempo->beatAt))
      return HTTPResponse::error(400, R"(expected {"bpm": 1…999, "beatAt": unix seconds})");
    engine.setTempo(*tempo);
    return HTTPResponse::ok();
  }
  if (method == "PUT" && path == "/samples") {
    auto points = decodeList<ScreenSamplePoint>(request, EngineLimits::kMaxSamplePoints);
    if (!points) return HTTPResponse::error(400, "expected [ScreenSamplePoint]");
    // Taken before the move below empties the list. It counts the points that decoded, which may
    // be fewer than were sent.
    const std::size_t count = points->size();
    if (auto refused = engine.setSamplePoints(std::move(*points))) return HTTPResponse::error(400, *refused);
    return HTTPResponse::json(200, Json{{"count", count}, {"ok", true}});
  }
  if (method == "GET" && path == "/samples") return jsonReply(ListReply{encodeList(engine.samples())});
  if (method == "PUT" && path == "/info") {
    auto update = decodeBody<ScreenInfoUpdate>(request);
    if (!update)
      return HTTPResponse::error(
          400,
          R"(expected {"source": "…", "values": {"key": "words", "other": 3, "ends": {"at": unix seconds}}, "replace": false})");
    DisplayEngine::InfoOutcome outcome = engine.applyInfo(*update);
    if (outcome.refused) return HTTPResponse::error(413, *outcome.refused);
    // Joined from the pieces made when each fact changed, never encoded here.
    return factsReply(outcome.text);
  }
  if (method == "GET" && path == "/info") {
    // Expiry runs first, so the reply does not carry facts whose time is already up.
    engine.expireInfo();
    return factsReply(factsNow());
  }
  if (method == "GET" && path == "/message") {
    engine.tickMessages();
    return jsonReply(messageStateNow());
  }
  if (method == "POST" && path == "/message") {
    const char* hint = R"(expected {"text", "by", "clears"?: "byHand" | "afterTime" | "atNextItem", "seconds"?})";
    auto message = decodeBody<ScreenMessageRequest>(request);
    if (!message) return HTTPResponse::error(400, hint);
    auto state = engine.postMessage(*message);
    if (!state) return HTTPResponse::error(400, hint);
    return jsonReply(*state);
  }
  if (method == "DELETE" && path == "/message") {
    // A missing or unreadable body is not an error here: it stands for a default clear.
    auto clear = decodeBody<ScreenMessageClear>(request).value_or(ScreenMessageClear{});
    std::string by = cleanMessageText(clear.by, 80);
    auto outcome = engine.takeDownMessage(clear.id, by.empty() ? "someone" : by);
    // The tick comes after the take-down and before the read, so the state in the reply, also in
    // the 409, is the one that holds after this request.
    engine.tickMessages();
    ScreenMessageState state = messageStateNow();
    if (outcome == StageMessages::ClearOutcome::another)
      return HTTPResponse::error(409, "Another message is up by now.",
                                 Json{{"code", "another"}, {"messages", jsonObject(state)}});
    return jsonReply(state);
  }
  if (method == "PUT" && path == "/message/saved") {
    // No limit is set here on the number of saved messages; the bound on JSON values in route
    // still applies to the body.
    auto saved = decodeList<ScreenSavedMessage>(request, std::numeric_limits<std::size_t>::max());
    if (!saved) return HTTPResponse::error(400, R"(expected [{"id", "text", "clears"?, "seconds"?}])");
    return jsonReply(engine.saveMessages(*saved));
  }
  if ((method == "POST" || method == "DELETE") && path == "/claim") {
    const bool claiming = method == "POST";
    auto claim = decodeBody<DisplayClaim>(request);
    if (!claim)
      return HTTPResponse::error(400, claiming ? R"(expected {"app": "lights", "host": "…"})"
                                               : R"(expected the claim to let go of: {"app", "host"})");
    // Claiming and letting go share one outcome: anything but granted becomes a 409 that names the
    // owner, so the caller can tell who holds the display.
    DisplayEngine::ClaimOutcome outcome = claiming ? engine.claim(*claim) : engine.letGo(*claim);
    if (outcome.kind == DisplayEngine::ClaimOutcome::Kind::granted) return jsonReply(engine.health());
    DisplayClaim owner = outcome.claim.value_or(DisplayClaim{});
    return HTTPResponse::error(409, DisplayEngine::claimRefusal(owner, outcome.lettingGo),
                               Json{{"owner", owner.encode()}});
  }
  matched = false;
  return {};
}

// --- Media, video, sound, devices and previews -------------------------------------------------

std::string ControlRoutes::senderAppName(const std::string& sender) {
  if (sender == "lights") return "Tarvel Lights";
  if (sender == "content") return "Tarvel Content";
  return sender;
}

// Turns an engine reason into words for people. "look:lights" becomes "Tarvel Lights’s look",
// "keep:content" becomes "Tarvel Content’s keep list" and "playing" becomes "playing now"; a
// reason of any other form is passed on as it stands.
std::string ControlRoutes::inUseText(const std::string& reason) {
  std::vector<std::string> pieces;
  // Split at the first colon only, so a sender name may hold colons itself. Empty pieces are
  // dropped: "look:" leaves one piece and comes back unchanged.
  if (std::size_t colon = reason.find(':'); colon != std::string::npos) {
    for (std::string piece : {reason.substr(0, colon), reason.substr(colon + 1)})
      if (!piece.empty()) pieces.push_back(piece);
  } else if (!reason.empty()) {
    pieces.push_back(reason);
  }
  if (pieces.size() == 2) {
    if (pieces[0] == "look") return senderAppName(pieces[1]) + "’s look";
    if (pieces[0] == "keep") return senderAppName(pieces[1]) + "’s keep list";
    return reason;
  }
  return reason == "playing" ? "playing now" : reason;
}

namespace {

// Percent-decoding of a path piece; nothing for a malformed escape or a result that is not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both hex digits must lie inside the text: "%4" has size 2, and 0 + 2 reaches it, so it is
    // refused, while "%41" has size 3 and gives 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= text.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int high = hex(text[i + 1]), low = hex(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (!HTTPHead::parse("GET " + out)) return std::nullopt;  // the head parser's UTF-8 check
  return out;
}

// Only the source is required. A missing "hashes", or one that is not an array, gives an empty
// list, and elements that are not strings are left out.
struct MediaKeepList {
  std::string source;
  std::vector<std::string> hashes;
  static std::optional<MediaKeepList> decode(const Json& json) {
    auto object = JsonObject::of(json);
    if (!object) return std::nullopt;
    auto source = object->string("source");
    if (!source) return std::nullopt;
    MediaKeepList out{std::string(trimSpacesAndTabs(*source)), {}};
    if (const Json* hashes = object->find("hashes"); hashes && hashes->is_array())
      for (const Json& element : *hashes)
        if (element.is_string()) out.hashes.push_back(element.get<std::string>());
    return out;
  }
};

}  // namespace

// Handles video, sound, update checks, device reports, media files and previews, with the same use
// of matched as stateRoute. Uploads do not come this way, as takeOver receives them.
HTTPResponse ControlRoutes::mediaRoute(const HTTPRequest& request, const ControlConnection& connection,
                                       bool& matched) const {
  DisplayEngine& engine = *setup_.engine;
  const std::string& method = request.head.method;
  const std::string& path = request.head.path;
  matched = true;
  if (method == "GET" && path == "/video") {
    Json plays = Json::array();
    for (const ScreenVideoState& state : engine.videoStates()) plays.push_back(jsonObject(state));
    return HTTPResponse::json(200, Json{{"plays", plays}});
  }
  if (method == "POST" && path == "/video") {
    auto command = decodeBody<ScreenVideoCommand>(request);
    if (!command)
      return HTTPResponse::error(
          400, R"(expected {"play": "…", "action": "play" | "pause" | "restart" | "seek" | "skip", "seconds"?})");
    const bool seeking = command->action == ScreenVideoCommand::Action::seek;
    // Seek and skip mean nothing without a number, so a missing, infinite or NaN value is refused
    // before the engine sees it. The other actions may leave it out.
    if ((seeking || command->action == ScreenVideoCommand::Action::skip) &&
        !(command->seconds && std::isfinite(*command->seconds)))
      return HTTPResponse::error(400, std::string(seeking ? "seek" : "skip") + R"( needs "seconds")");
    const double now = engine.options().clock->now();
    auto state = engine.videoCommand(*command, now);
    if (!state) return HTTPResponse::error(404, "that video isn’t up", Json{{"code", "no_play"}});
    return jsonReply(*state);
  }
  if ((method == "GET" || method == "PUT") && path == "/sound") {
    // May be null when the engine has no sound: a PUT then gets the 404 below, while a GET is
    // answered with a default DisplaySound.
    const std::shared_ptr<VideoSound>& sound = engine.options().sound;
    if (method == "PUT") {
      auto change = decodeBody<DisplaySoundChange>(request);
      if (!change) return HTTPResponse::error(400, R"(expected {"output"?, "level"?, "offset"?})");
      if (!sound || !sound->apply(*change))
        return HTTPResponse::error(
            404, "nothing on this computer that plays sound is called “" + change->output.value_or("") + "”");
      Logger::control().notice("sound changed from " + connection.label());
    }
    return jsonReply(sound ? sound->describe(true) : DisplaySound{});
  }
  if (method == "POST" && path == "/update/check") {
    if (!setup_.checkForUpdates) return HTTPResponse::error(503, "This Tarvel Display can’t update itself.");
    Logger::control().notice("update check asked for from " + connection.label());
    // With a main queue the check is handed over to it; without one it runs right here, before the
    // reply. The 202 says only that a check was started, not what it found.
    if (setup_.mainQueue) {
      setup_.mainQueue(setup_.checkForUpdates);
    } else {
      setup_.checkForUpdates();
    }
    return HTTPResponse::json(202, Json{{"checking", true}, {"ok", true}});
  }
  // The NDI and DeckLink supports give these reports.
  if (method == "GET" && path == "/ndi/sources") {
    // A report function given in the setup takes precedence over the engine's own support; without
    // either, the reply is the report for a build that lacks it. The DeckLink route below works
    // the same way.
    if (setup_.ndiSources) return setup_.ndiSources();
    const auto& ndi = setup_.engine->options().ndi;
    return HTTPResponse::json(200, ndi ? ndi->sourcesReport(true) : NDIOutputs::notBuiltReport());
  }
  if (method == "GET" && path == "/decklink/devices") {
    if (setup_.deckLinkDevices) return setup_.deckLinkDevices();
    // The devices are listed afresh rather than taken from the support's cache.
    const auto& deckLink = setup_.engine->options().deckLink;
    return HTTPResponse::json(200, deckLink ? deckLink->devicesReport(true) : DeckLinkOutputs::notBuiltReport());
  }
  if (method == "PUT" && path == "/media/keep") {
    auto list = decodeBody<MediaKeepList>(request);
    if (!list) return HTTPResponse::error(400, R"(expected {"source": "lights", "hashes": ["<sha256>", …]})");
    // The source is a key: a name past the bounds is refused whole, never cut into another's.
    if (list->source.empty() || firstCharacters(list->source, 40, setup_.limits.nameBytes,
                                                setup_.limits.codePointsPerCharacter) != list->source)
      return HTTPResponse::error(400, "A keep list’s source is a name of 1 to 40 characters, at most " +
                                          std::to_string(setup_.limits.nameBytes) + " bytes, with at most " +
                                          std::to_string(setup_.limits.codePointsPerCharacter) +
                                          " code points in a character; send this list under such a name.");
    DisplayEngine::KeepListOutcome outcome = engine.applyKeepList(list->source, list->hashes);
    if (outcome.refused) return HTTPResponse::error(400, *outcome.refused);
    return HTTPResponse::json(
        200,
        Json{{"count", outcome.kept.size()}, {"missing", outcome.missing}, {"ok", true}, {"source", list->source}});
  }
  if (method == "POST" && path == "/media/prune") {
    DisplayEngine::PruneOutcome outcome = engine.prune("asked");
    // Read after the prune, so the summary shows what is left. Both replies below carry it, the
    // refusal included.
    Json media = jsonObject(engine.mediaSummary());
    if (!outcome.waitingFor.empty()) {
      // With "lights" and "content" both awaited, the text reads "Waiting for Tarvel Lights and
      // Tarvel Content to say which media they keep"; with one it says "it keeps".
      std::string names;
      for (std::size_t i = 0; i < outcome.waitingFor.size(); ++i)
        names += (i ? " and " : "") + senderAppName(outcome.waitingFor[i]);
      return HTTPResponse::error(409,
                                 "Waiting for " + names + " to say which media " +
                                     (outcome.waitingFor.size() == 1 ? "it keeps" : "they keep") +
                                     " (PUT /media/keep).",
                                 Json{{"waitingFor", outcome.waitingFor}, {"media", media}});
    }
    return HTTPResponse::json(
        200, Json{{"bytes", outcome.bytes}, {"media", media}, {"ok", true}, {"removed", outcome.removed}});
  }
  if ((method == "DELETE" || method == "HEAD") && path.starts_with("/media/")) {
    const std::string hash = path.substr(std::string_view("/media/").size());
    // The rest of the path is client input, so it must have the form of a hash before the engine
    // looks up or deletes anything under it.
    if (!MediaStore::isHash(hash)) return HTTPResponse::error(400, MediaStore::Failure::badHash(hash).description());
    if (method == "HEAD") return engine.hasMedia(hash) ? HTTPResponse::ok() : HTTPResponse::error(404, "not here");
    DisplayEngine::DeleteOutcome outcome = engine.deleteMedia(hash);
    switch (outcome.kind) {
      case DisplayEngine::DeleteOutcome::Kind::removed:
        return HTTPResponse::json(200, Json{{"bytes", outcome.bytes}, {"ok", true}, {"sha256", hash}});
      case DisplayEngine::DeleteOutcome::Kind::inUse: {
        std::string text;
        for (std::size_t i = 0; i < outcome.namedBy.size(); ++i)
          text += (i ? ", " : "") + inUseText(outcome.namedBy[i]);
        // The text is for people, while namedBy carries the engine's reasons unchanged for a
        // program to read.
        return HTTPResponse::error(409, "Still in use: " + text + ".", Json{{"namedBy", outcome.namedBy}});
      }
      case DisplayEngine::DeleteOutcome::Kind::notFound:
        return HTTPResponse::error(404, "not here");
      case DisplayEngine::DeleteOutcome::Kind::busy:
        return HTTPResponse::error(409, "It’s being uploaded now.", Json{{"uploading", true}});
      case DisplayEngine::DeleteOutcome::Kind::failed:
        return HTTPResponse::error(500, outcome.error);
    }
  }
  if (method == "GET" && path.starts_with("/preview/")) {
    // A malformed escape gives an empty id, which then goes through the same layout lookup as any
    // other, so it needs no error of its own.
    const std::string id = percentDecoded(path.substr(std::string_view("/preview/").size())).value_or("");
    ScreenLayout layout = engine.layout();
    // Two different 404s: this one means the layout has no such output, and the next that the
    // output exists but has no picture yet, so asking again later can help.
    if (!layout.output(id)) return HTTPResponse::error(404, "no output “" + id + "” in the layout");
    auto jpeg = engine.previewJPEG(id);
    if (!jpeg) return HTTPResponse::error(404, "no frame yet");
    HTTPResponse response;
    response.contentType = "image/jpeg";
    response.body.assign(jpeg->begin(), jpeg->end());
    return response;
  }
  matched = false;
  return {};
}

}  // namespace tarvel
