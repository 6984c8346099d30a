// Every text the status window and its cards show, as pure functions of the state they are given:
// the window's rows and sections, the output, message and sound cards, and the media folder. The
// widgets only place these texts; tests check them as tables.
//
// Dates, times and byte counts follow the user's locale and time zone (QLocale's default and the
// process's TZ); everything else is fixed wording. Names and hosts that senders and peers give are
// shown through shownText(), as the journal shows them: characters that would reorder or hide the
// text around them read as escapes.
//
// Thread rules: pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/ControlPairing.hpp"
#include "engine/LayoutBudget.hpp"
#include "media/MediaKeeper.hpp"
#include "model/DisplayHealth.hpp"
#include "model/ScreenLayout.hpp"
#include "model/ScreenMessage.hpp"
#include "model/ScreenVideo.hpp"

namespace tarvel {

enum class StatusLevel { ok, warning, alert, idle };

namespace StatusText {

// --- The window (header, pairing, looks and claim).

// Host and listening line, the present ones joined with " · "; empty with neither.
std::string subtitle(const std::optional<std::string>& host, const std::optional<std::string>& listening);
// A six-character code as "123 456"; any other length unchanged.
std::string pairingCode(const std::string& code);
// "<requester> wants to pair", or "Pairing".
std::string pairingTitle(const std::optional<std::string>& requestedBy);
// "Type this code there. It runs out in N s." with N the seconds left, rounded up, never below 0.
std::string pairingCountdown(double expiresAt, double now);
// The card's heading: "N computers want to pair" when two or more ask, else pairingTitle.
std::string pairingHeading(const std::optional<std::string>& requestedBy, std::size_t askers);
// "<name> · <address>" ("this computer" for this one).
std::string pairingAsker(const ControlPairing::Asker& asker);
// Why the operator should look twice at an asker: its name also asks from other addresses, a
// paired Mac has it, its address later asked under another name, or other addresses of its IPv6 /64
// ask too (how many); none when none of these.
std::optional<std::string> pairingAskerFlag(const ControlPairing::Asker& asker);
// What an asker's Let in button says it does, to a screen reader and as its tooltip: "Let in
// <name · address>".
std::string pairingLetIn(const ControlPairing::Asker& asker);
// Under a code the operator let one asker in with: who may enter it.
std::string pairingCodeFor(const ControlPairing::Asker& asker);
// The heading over the computers that ask: "Asked for by".
std::string pairingAskedFor();
// The computers that ask under pairingAskedFor(), one line each, in the order given: pairingAsker, then
// "and N more computers" when others asked too; nothing without askers.
std::vector<std::string> pairingAskers(const std::vector<ControlPairing::Asker>& askers, std::size_t more);
// "and N more computers": the askers a list leaves out.
std::string pairingMoreAskers(std::size_t more);
// Under the whole list when it doesn't show every asker that matches its search (`searching`:
// something is typed in it): how many more match and that typing narrows them, or that none
// matches; none when every match shows.
std::optional<std::string> pairingListRest(std::size_t matching, std::size_t shown, bool searching);
// The whole list's heading while its search narrows it: "M of N computers" (N: all that ask).
std::string pairingListHeading(std::size_t matching, std::size_t askers);
// How long ago an asker last asked, in steps a glance takes in: "just now" (under 10 s), "30 s ago"
// (in tens of seconds), "1 min ago" (whole minutes).
std::string pairingAskedAgo(double lastAskedAt, double now);
// The widest texts pairingAskedAgo() gives while a computer stays listed.
std::vector<std::string> pairingAskedAgoSamples();
// What the lapse on an asker's row means, and when the row goes: `whileCodeShows`, the general code
// is on show, and everyone who asked stays listed with it.
std::string pairingListedFor(bool whileCodeShows);
// On the row of a computer that no longer asks, kept in its place under the pointer.
std::string pairingNoLongerAsks();
// On the row of a computer that still asks but whose row gave way to a newcomer on a full list (it
// is listed again, at the end, when it next asks), kept in its place under the pointer.
std::string pairingGaveWay();
// With askers listed and no code on show (nor a pause): what the operator can do next.
std::string pairingNextStep(std::size_t askers);
// Why pairing from other computers is paused, for how long (or until the operator resumes it), since when and after how
// many wrong codes from which addresses, and that the paired list couldn't be saved; none when neither holds.
std::optional<std::string> pairingNote(const ControlPairing::Standing& standing, double now);
// The look a sender ("lights", "content") shows: "Nothing yet", "A look with no name" or its name.
std::string lookName(const std::optional<DisplayHealth>& health, const std::string& sender);
// "Tarvel Content on Studio-Mac", or "No app has claimed it".
std::string runBy(const std::optional<DisplayHealth>& health);
// Under the header while the layout is past its pixel budget: the budget's sentence with its numbers
// grouped as `numberLocale` (a POSIX locale name) groups them, then what is left out by name: the
// outputs, then the inputs, a few of each and how many more (canvases are counted, not named).
std::string budgetLine(const LayoutBudget::Past& past, const std::string& numberLocale);

// --- Media.

// The grace as words: "a day", "2 days", "47 hours", "1 hour", "2.5 hours".
std::string graceText(double hours);
// Bytes as a file-size text in decimal units: "999 bytes", "12 KB", "12.4 MB", "1.25 GB".
std::string byteCountText(int64_t bytes);
// "12 files · 1.3 GB · 2 arriving".
std::string mediaCountsText(const MediaSummary& summary);
// "Not yet", or the moment and what the prune removed.
std::string lastPruneText(const std::optional<MediaPrune>& prune);
// The line under the media rows.
std::string mediaExplanation(const MediaSummary& summary);
// The prune button's tooltip.
std::string pruneHelp(double graceHours);
// A sender's name for people: "lights" -> "Tarvel Lights", "content" -> "Tarvel Content", else unchanged.
std::string senderName(const std::string& sender);

// --- The output card.

// "Display “Stage left” · 1920×1080 · 60 fps · sending 60".
std::string outputSummary(const ScreenOutput& output, const std::optional<DisplayHealth::Output>& health);
struct Pill {
  StatusLevel level;
  std::string text;
  bool operator==(const Pill&) const = default;
};
Pill outputPill(const std::optional<DisplayHealth::Output>& health);
// A frame rate: "60 fps" for a whole number, else two decimals ("59.94 fps").
std::string frameRateText(double frameRate);

// --- The message card.

// The time of day of a moment (seconds since 1970) in the locale's time style, with seconds.
std::string timeOfDay(double at);
// "From <by> at <time>." and when the message goes.
std::string sentLine(const ScreenMessage& message);

// --- The sound card.

Pill soundPill(DisplaySound::State state);
// "Off" at or below -60, else the whole decibels: "-6 dB".
std::string levelText(double level);
// The delay with its fraction dropped: "87 ms".
std::string delayText(double offset);
// What a level slider position sends: whole decibels, halves away from zero.
double levelToSend(double sliderValue);
// What a delay slider position sends: 5 ms steps, halves away from zero.
double offsetToSend(double sliderValue);
// "A video: playing 0:42 of 2:10", then ". " and the problem or the silent reason.
std::string videoLine(const ScreenVideoState& video);
// The picker's items: (shown text, value), in order.
struct Choice {
  std::string text;
  std::string value;
  bool operator==(const Choice&) const = default;
};
std::vector<Choice> soundChoices(const DisplaySound& sound);
// The sound card's fixed explanation.
extern const char* const kSoundExplanation;

}  // namespace StatusText
}  // namespace tarvel
