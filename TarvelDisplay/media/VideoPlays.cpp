/*
 * Turns the layers of the lights and content looks into a list of distinct video plays, and keeps
 * one player per play. wanted() works from its arguments alone: it merges layers that share a key,
 * adds up their visible share and decides which play is covered. update() takes that list, reuses
 * or opens players, drops those no longer listed, and hands each to soundAndState(), which sets
 * its sound and passes its state to publish() for onState. Commands reach the same plays through
 * apply(), and plays_ is the state that update(), apply(), video() and stopAll() share.
 */
#include "media/VideoPlays.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "media/MediaStore.hpp"
#include "model/Text.hpp"
#include "runtime/Log.hpp"

namespace tarvel {

namespace {

constexpr const char* kCovered = "Another video over it has the sound.";

std::string sourceName(ScreenSource s) {
  return s == ScreenSource::lights ? "lights" : "content";
}

// Decibels to a linear factor, limited to 0 through 1: -20 gives 0.1, -60 and below is silence,
// and 0 or more gives 1, so a level never amplifies. Infinite and NaN levels come out silent.
double levelGain(double level) {
  if (!std::isfinite(level) || level <= -60) return 0;
  if (level >= 0) return 1;
  return std::pow(10.0, level / 20);
}

}  // namespace

VideoPlays::VideoPlays(std::shared_ptr<MediaStore> store, std::shared_ptr<VideoSound> sound,
                       std::shared_ptr<VideoSoundPlaying> driver, Open open)
    : store_(std::move(store)), sound_(std::move(sound)), driver_(std::move(driver)), open_(std::move(open)) {}

// Players are stopped without a word to onState, unlike in drop().
VideoPlays::~VideoPlays() {
  for (auto& [k, p] : plays_)
    if (p->video) p->video->stop();
}

// Layers with equal keys share one player. Token and asset are normalized first, so two Unicode
// spellings of the same text don't open the file twice. Without a token or an asset a video layer
// has no key and is passed over.
std::optional<std::string> VideoPlays::key(const ResolvedLayer& r) {
  const ScreenMedia& m = r.layer.media;
  if (m.kind != ScreenMedia::Kind::video || !m.play || m.play->token.empty() || !m.asset) return std::nullopt;
  return sourceName(r.source) + "/" + nfc(m.play->token) + "/" + nfc(*m.asset);
}

// Has to build the same string as the layer overload: update() stores plays under this key and
// video() looks them up by the layer's.
std::string VideoPlays::key(const Wanted& w) {
  return sourceName(w.source) + "/" + nfc(w.token) + "/" + nfc(w.asset);
}

std::vector<VideoPlays::Wanted> VideoPlays::wanted(const SourceEntries& entries, const ScreenLayout& layout) {
  std::map<std::string, Wanted> W;
  // Keys from bottom to top; content goes after lights, so it counts as lying above.
  std::vector<std::string> O;
  std::vector<std::vector<std::string>> G;
  for (ScreenSource source : {ScreenSource::lights, ScreenSource::content}) {
    auto found = entries.find(source);
    if (found == entries.end()) continue;
    for (const ResolvedEntry& entry : found->second) {
      if (!entry.current) {
        std::vector<std::string> keys;
        for (const auto& L : entry.layers)
          if (auto k = key(L)) keys.push_back(*k);
        G.push_back(std::move(keys));
      }
      std::vector<std::pair<std::string, double>> S;  // this entry's shares, in first-seen order
      for (const ResolvedLayer& L : entry.layers) {
        auto k = key(L);
        if (!k) continue;
        const ScreenCanvas* canvas = layout.canvas(L.layer.canvas);
        if (!canvas) continue;
        if (L.layer.area && !canvas->area(*L.layer.area)) continue;
        // Within one entry the most opaque layer counts, not the sum: the same video at 0.5 and
        // 0.8 has a share of 0.8.
        auto s = std::find_if(S.begin(), S.end(), [&](const auto& e) { return e.first == *k; });
        if (s == S.end())
          S.emplace_back(*k, std::max(0.0, L.layer.opacity));
        else
          s->second = std::max(s->second, L.layer.opacity);

        const ScreenMedia& m = L.layer.media;
        auto existing = W.find(*k);
        const bool had = existing != W.end();
        std::optional<Wanted> P;
        if (had) P = existing->second;
        Wanted w;
        if (P) {
          w = *P;
        } else {
          w.source = source;
          w.token = m.play->token;
          w.asset = *m.asset;
          // Set by the first layer seen with this key; later layers don't change it.
          w.paused = m.play->paused;
          w.share = 0;
          w.since = L.since;
          w.current = false;
          w.covered = false;
        }
        // An outgoing entry must not overwrite what a current one has set; between two outgoing
        // entries the later one wins.
        if (entry.current || !P || !P->current) {
          w.playback = m.playback.value_or(Playback::loop);
          w.trim = m.trim;
          if (m.play->sound)
            w.sound = m.play->sound;
          else if (entry.current && P && P->current)
            w.sound = P->sound;
          else
            w.sound = std::nullopt;
          w.current = (P && P->current) || entry.current;
        }
        w.since = std::min(L.since, w.since);
        // A current entry moves its play to the top of the order. An outgoing one only places a
        // play not seen before, so it can't shift one that is already placed.
        if (!P || entry.current) {
          O.erase(std::remove(O.begin(), O.end(), *k), O.end());
          O.push_back(*k);
        }
        W[*k] = w;
      }
      // Weighted shares add up across entries: a video at opacity 0.8 in two entries of weight 0.5
      // each gets 0.4 + 0.4 = 0.8, so it holds its loudness when both looks carry it.
      for (const auto& [k, share] : S) W[k].share += share * entry.weight;
    }
  }
  // The topmost exclusive play of the current looks is heard; every other current one is covered,
  // and an outgoing one too when a play of the other sender lies above it.
  std::optional<ScreenSource> T;
  for (auto it = O.rbegin(); it != O.rend(); ++it) {
    Wanted& w = W[*it];
    if (!w.exclusive()) continue;
    if (w.current) {
      w.covered = T.has_value();
      if (!T) T = w.source;
    } else {
      // An outgoing play of the same source as the heard one stays uncovered here, so the two can
      // overlap while the looks change.
      w.covered = T.has_value() && *T != w.source;
    }
  }
  std::set<std::string> top, all;
  for (const auto& keys : G) {
    std::vector<std::string> exclusive;
    for (const auto& k : keys) {
      auto f = W.find(k);
      // Looked up with find because the groups were gathered before the canvas and area checks: a
      // key in them may have no entry in W, and operator[] would add an empty one.
      if (f != W.end() && f->second.exclusive()) exclusive.push_back(k);
    }
    if (exclusive.empty()) continue;
    top.insert(exclusive.back());
    all.insert(exclusive.begin(), exclusive.end());
  }
  // Inside an outgoing look only its topmost exclusive play may be heard. Being topmost in one
  // outgoing look is enough to escape this, and current plays keep the verdict from above.
  for (const auto& k : all) {
    if (top.count(k)) continue;
    Wanted& w = W[k];
    if (!w.current) w.covered = true;
  }
  std::vector<Wanted> out;
  out.reserve(O.size());
  for (const auto& k : O) {
    Wanted w = W[k];
    // Overlapping entries can sum past 1, and clamp would let a NaN through.
    w.share = std::isnan(w.share) ? 0 : std::clamp(w.share, 0.0, 1.0);
    out.push_back(std::move(w));
  }
  return out;
}

void VideoPlays::update(const std::vector<Wanted>& wantedList, double now) {
  std::vector<std::pair<std::string, std::shared_ptr<Play>>> next;
  for (const Wanted& w : wantedList) {
    const std::string k = key(w);
    if (std::any_of(next.begin(), next.end(), [&](const auto& e) { return e.first == k; })) continue;
    std::shared_ptr<Play> P;
    auto found = std::find_if(plays_.begin(), plays_.end(), [&](const auto& e) { return e.first == k; });
    if (found != plays_.end()) {
      P = found->second;
    } else {
      P = std::make_shared<Play>();
      P->wanted = w;
      P->state.play = w.token;
      P->state.source = w.source;
      P->state.asset = w.asset;
    }
    next.emplace_back(k, P);
    // Tried again at each update until a player exists, so a file that reaches the store later is
    // still picked up.
    if (!P->video) {
      std::optional<std::filesystem::path> file = store_ ? store_->url(w.asset) : std::nullopt;
      if (file) {
        const double late = now - w.since;
        // A pause or play command given before the file came wins over the lateness rule.
        // Otherwise, with `since` at 100, a file found at 104 starts playing and one found at 106
        // waits paused.
        const bool startsPaused = P->startsPaused.value_or(late > 5 || w.paused);
        if (open_) P->video = open_(*file, w.playback, startsPaused, w.trim);
        if (late > 5 && startsPaused && !w.paused && !P->toldLate) {
          P->toldLate = true;
          Logger::media().notice("a video's file arrived late; it waits, paused");
        }
      }
    }
    // Playback can change under an unchanged key, so it is passed on each time; the trim is given
    // only when opening.
    if (P->video) P->video->setPlayback(w.playback);
    soundAndState(*P, w, now);
  }
  // Has to come before plays_ is replaced, while the plays that left can still be reached to be
  // stopped and reported gone.
  for (auto& entry : plays_) {
    const auto& key = entry.first;
    if (std::any_of(next.begin(), next.end(), [&](const auto& e) { return e.first == key; })) continue;
    drop(*entry.second);
  }
  plays_ = std::move(next);
}

void VideoPlays::drop(Play& p) {
  if (p.video) {
    p.video->stop();
    p.video.reset();
  }
  p.state.phase = ScreenVideoState::Phase::gone;
  p.state.audible = false;
  if (onState) onState(p.state);
}

void VideoPlays::soundAndState(Play& P, const Wanted& w, double now) {
  if (!P.video) {
    publish(P, P.state, now);
    return;
  }
  const PlayerVideo::Report R = P.video->report();
  // Starts from an order of zero gain, which stands unless the play wants sound, is uncovered and
  // has a usable route.
  SoundOrder O = sound_ ? sound_->order(0) : SoundOrder{};
  std::optional<std::string> Q;
  if (!w.sound) {
    // never heard, and nothing to explain
  } else if (w.covered) {
    Q = kCovered;
  } else if (sound_) {
    const VideoSound::Route route = sound_->resolve();
    if (route.kind == VideoSound::Route::Kind::unavailable) {
      Q = route.text;
    } else {
      double g = levelGain(w.sound->level);
      // A level of -20 at half share, with a fade factor of 1, gives 0.1 * 0.5 = 0.05.
      g *= w.share * P.video->fadeFactor();
      O = sound_->order(g);
    }
  }
  // Applied in the silent cases too, so a play that becomes covered gets its zero order.
  if (driver_) driver_->apply(O, *P.video, w.token);
  ScreenVideoState S;
  S.play = w.token;
  S.source = w.source;
  S.asset = w.asset;
  S.phase = R.phase;
  S.position = R.position;
  S.duration = R.duration;
  S.problem = R.problem;
  S.audible = O.heard && R.phase == ScreenVideoState::Phase::playing;
  S.silent = Q;
  publish(P, std::move(S), now);
}

void VideoPlays::publish(Play& P, ScreenVideoState S, double now) {
  const ScreenVideoState old = P.state;
  P.state = S;
  ScreenVideoState oldAtNewPosition = old;
  oldAtNewPosition.position = S.position;
  const bool playing = S.phase == ScreenVideoState::Phase::playing;
  bool tell = !(oldAtNewPosition == S);
  const double jump = std::fabs(S.position - old.position);
  if (playing ? jump > 0.35 : jump > 0.001) tell = true;
  if (playing && now - P.toldAt >= 0.5) tell = true;
  // Negative infinity marks a play never told about, so its first state goes out even if nothing
  // differs.
  if (std::isinf(P.toldAt) && P.toldAt < 0) tell = true;
  if (!tell) return;
  P.toldAt = now;
  if (onState) onState(S);
}

std::optional<ScreenVideoState> VideoPlays::apply(const ScreenVideoCommand& C, double now) {
  auto found = std::find_if(plays_.begin(), plays_.end(),
                            [&](const auto& e) { return textEqual(e.second->wanted.token, C.play); });
  if (found == plays_.end()) return std::nullopt;
  Play& P = *found->second;
  using Action = ScreenVideoCommand::Action;
  // With no player yet, only the wish to start paused or playing is kept for update() to use; seek
  // and skip have no effect.
  if (!P.video) {
    if (C.action == Action::pause)
      P.startsPaused = true;
    else if (C.action == Action::play || C.action == Action::restart)
      P.startsPaused = false;
    return P.state;
  }
  PlayerVideo& V = *P.video;
  switch (C.action) {
    case Action::play:
      V.play();
      break;
    case Action::pause:
      V.pause();
      break;
    case Action::restart:
      V.restart();
      break;
    case Action::seek:
      V.seek(C.seconds.value_or(0));
      break;
    case Action::skip:
      V.skip(C.seconds.value_or(0));
      break;
  }
  const PlayerVideo::Report R = V.report();
  ScreenVideoState S = P.state;
  S.phase = R.phase;
  S.position = R.position;
  S.duration = R.duration;
  S.problem = R.problem;
  // A command can only take audibility away. Whether a play that starts again is heard is settled
  // at the next update(), where the sound order is made.
  S.audible = R.phase == ScreenVideoState::Phase::playing ? S.audible : false;
  P.state = S;
  // Restarts the 0.5 interval in publish(), as the state is told right here.
  P.toldAt = now;
  if (onState) onState(S);
  return S;
}

// Null also for a known play whose file isn't open yet.
std::shared_ptr<PlayerVideo> VideoPlays::video(const ResolvedLayer& layer) const {
  auto k = key(layer);
  if (!k) return nullptr;
  for (const auto& [key, p] : plays_)
    if (key == *k) return p->video;
  return nullptr;
}

std::set<std::string> VideoPlays::openAssets() const {
  std::set<std::string> out;
  for (const auto& [k, p] : plays_)
    if (p->video) out.insert(p->wanted.asset);
  return out;
}

void VideoPlays::stopAll() {
  // Moved out first, so a handler called from drop() finds no plays left.
  auto plays = std::move(plays_);
  plays_.clear();
  for (auto& [k, p] : plays) drop(*p);
}

}  // namespace tarvel
