/*
 * Turns the status window's values into the words a person reads: headings, countdowns, summaries,
 * pill labels and whole sentences. The functions keep no state between calls, and those that
 * depend on elapsed time take the present moment as an argument. Many of them gather their parts
 * in a vector and join them at the end, so a missing value leaves no stray separator behind.
 * Doubles are checked for range before they become integers, because such a cast is undefined for
 * NaN or a number too large. Two functions near the end go the other way and turn a slider's
 * position into the value to send.
 */
#include "app/StatusTexts.hpp"

#include <QDateTime>
#include <QLocale>
#include <algorithm>
#include <cmath>

#include "app/UserLocale.hpp"
#include "model/ScreenLiveText.hpp"
#include "runtime/LocaleFree.hpp"
#include "runtime/Log.hpp"

namespace tarvel::StatusText {

namespace {

constexpr const char* kDot = " \u00b7 ";

// Drops trailing zeros (and a trailing full stop) of a fixed text.
std::string trimZeros(std::string text) {
  // Without a full stop the zeros count: "950" must not become "95".
  if (text.find('.') == std::string::npos) return text;
  while (!text.empty() && text.back() == '0') text.pop_back();
  // "2.00" has shrunk to "2." by now and ends as "2", while "1.50" ended at "1.5" in the loop.
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// A whole number, halves away from zero, kept inside 64 bits.
long long rounded(double value) {
  // NaN and both infinities read as 0, so callers can print the result without a check of their
  // own.
  if (!std::isfinite(value)) return 0;
  double r = std::round(value);
  // The largest 64-bit value is about 9.223e18, so stopping at 9.2e18 keeps the cast below within
  // range.
  if (r >= 9.2e18) return 9'200'000'000'000'000'000LL;
  if (r <= -9.2e18) return -9'200'000'000'000'000'000LL;
  return static_cast<long long>(r);
}

// Only exactly 1 takes the singular: 0 gives "0 files" and -1 gives "-1 files".
std::string plural(long long count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string text;
  for (const std::string& part : parts) {
    // Tests the text built so far, not the index: empty parts at the front add no separator, but
    // an empty part after a filled one still does.
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

// Spaces and tabs off both ends (line breaks stay).
std::string trimSpaces(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  // Text that is empty or all blanks ends here. Going on would pass npos to substr(), which
  // throws.
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

const char* const kSoundExplanation =
    "For videos Tarvel Content plays. Screens and SDI show a frame a little after it\u2019s drawn: set how much later "
    "the sound goes, until lips match. Kept for each output.";

std::string subtitle(const std::optional<std::string>& host, const std::optional<std::string>& listening) {
  std::vector<std::string> parts;
  if (host) parts.push_back(*host);
  if (listening) parts.push_back(*listening);
  return joined(parts, kDot);
}

// Six characters are split in the middle, "123456" becoming "123 456". Any other length is
// returned unchanged, which also keeps substr(3) from throwing on a code shorter than three.
std::string pairingCode(const std::string& code) {
  return code.size() == 6 ? code.substr(0, 3) + " " + code.substr(3) : code;
}

std::string pairingTitle(const std::optional<std::string>& requestedBy) {
  return requestedBy ? shownText(*requestedBy) + " wants to pair" : "Pairing";
}

std::string pairingCountdown(double expiresAt, double now) {
  double left = expiresAt - now;
  // Rounds up, so 1.2 seconds left reads 2, but anything under one second reads 0, as does a code
  // already past its time or a difference that isn't finite. The cap of 1e15 keeps the cast within
  // 64 bits.
  long long seconds = !std::isfinite(left) || left < 1 ? 0 : static_cast<long long>(std::ceil(std::min(left, 1e15)));
  return "Type this code there. It runs out in " + std::to_string(seconds) + " s.";
}

std::string pairingHeading(const std::optional<std::string>& requestedBy, std::size_t askers) {
  // One asker or none gets the title with the requester's name. From two on no single name would
  // be right, so the heading counts them instead: "3 computers want to pair".
  if (askers < 2) return pairingTitle(requestedBy);
  return plural(static_cast<long long>(askers), "computer", "computers") + " want to pair";
}

std::string pairingAsker(const ControlPairing::Asker& asker) {
  // An empty address stands for an ask made on this computer itself. The pairing texts that name
  // one asker go through here, so they all word it alike.
  return shownText(asker.name) + kDot + (asker.address.empty() ? std::string("this computer") : asker.address);
}

// Collects each thing that makes this asker easy to mistake for another. Several can hold at once
// and are told in this order, split by semicolons. With none there is no value rather than an
// empty string, so a caller can leave the line out.
std::optional<std::string> pairingAskerFlag(const ControlPairing::Asker& asker) {
  std::vector<std::string> parts;
  // The row keeps the name the address first asked under; another one from there is told first, not
  // shown in its place.
  if (asker.laterName) parts.push_back("later asked as \u201c" + shownText(*asker.laterName) + "\u201d");
  if (asker.sameNameElsewhere > 0)
    parts.push_back("this name also asks from " +
                    plural(static_cast<long long>(asker.sameNameElsewhere), "other address", "other addresses"));
  if (asker.namePaired) parts.push_back("a paired Mac has this name");
  if (asker.sameNetwork > 0)
    parts.push_back("its /64 network also asks from " +
                    plural(static_cast<long long>(asker.sameNetwork), "other address", "other addresses"));
  if (parts.empty()) return std::nullopt;
  return joined(parts, "; ");
}

std::string pairingLetIn(const ControlPairing::Asker& asker) {
  return "Let in " + pairingAsker(asker);
}

std::string pairingCodeFor(const ControlPairing::Asker& asker) {
  return "Let in by hand: this code is for " + pairingAsker(asker) + " alone.";
}

std::string pairingAskedFor() {
  return "Asked for by";
}

std::vector<std::string> pairingAskers(const std::vector<ControlPairing::Asker>& askers, std::size_t more) {
  // With nobody to name the list is empty even when more is above 0, so the "Asked for by" line
  // never stands alone.
  if (askers.empty()) return {};
  std::vector<std::string> lines = {pairingAskedFor()};
  for (const ControlPairing::Asker& asker : askers) lines.push_back(pairingAsker(asker));
  if (more > 0) lines.push_back(pairingMoreAskers(more));
  return lines;
}

std::string pairingMoreAskers(std::size_t more) {
  return "and " + plural(static_cast<long long>(more), "more computer", "more computers");
}

std::optional<std::string> pairingListRest(std::size_t matching, std::size_t shown, bool searching) {
  // Has to come before the next test: 0 matching is never above the number shown, so a search that
  // finds nothing would otherwise say nothing.
  if (matching == 0 && searching) return "No computer that asks matches this name or address.";
  if (matching <= shown) return std::nullopt;
  // The counts are unsigned. The return above guarantees that matching is larger than shown,
  // without which this would wrap round to a huge number. With 12 matching and 8 shown the rest is
  // 4.
  const auto rest = static_cast<long long>(matching - shown);
  if (!searching)
    return plural(rest, "more computer asks", "more computers ask") +
           ". Type part of a name or address above to find one.";
  return plural(rest, "more computer matches", "more computers match") +
         ". Type more of the name or address to narrow the search.";
}

std::string pairingListHeading(std::size_t matching, std::size_t askers) {
  // The noun follows the total, not the matches: "1 of 5 computers".
  return std::to_string(matching) + " of " + plural(static_cast<long long>(askers), "computer", "computers");
}

std::string pairingAskedAgo(double lastAskedAt, double now) {
  const double ago = now - lastAskedAt;
  // A negative age, as after the wall clock was set back, also lands here and reads "just now".
  if (!std::isfinite(ago) || ago < 10) return "just now";
  // Rounds down to tens, so 47 seconds reads "40 s ago" and the text changes once in ten seconds
  // rather than at every update.
  if (ago < 60) return std::to_string(static_cast<int>(ago / 10) * 10) + " s ago";
  // Whole minutes, rounded down: 119 seconds reads "1 min ago". The cap keeps the cast within
  // range.
  return std::to_string(static_cast<long long>(std::min(ago, 1e15) / 60)) + " min ago";
}

std::vector<std::string> pairingAskedAgoSamples() {
  // A computer stays listed ControlPairing::kCodeSeconds after it last asked, or while the code it
  // asked for shows, which others asking keep on show: the row's room fits up to an hour.
  return {pairingAskedAgo(0, 0), pairingAskedAgo(0, 50), pairingAskedAgo(0, 59 * 60)};
}

std::string pairingListedFor(bool whileCodeShows) {
  // Taken from the pairing constant, so the promise in the text follows a change of how long a
  // code lasts.
  const auto minutes = static_cast<long long>(std::ceil(ControlPairing::kCodeSeconds / 60));
  // Everyone who asked for the general code may still enter it, so all stay listed while it shows.
  if (whileCodeShows)
    return "When this computer last asked. A computer stays listed while this code shows, or for " +
           plural(minutes, "minute", "minutes") + " after it last asks if that is longer.";
  return "When this computer last asked. A computer stays listed for " + plural(minutes, "minute", "minutes") +
         " after it last asks.";
}

std::string pairingNoLongerAsks() {
  return "no longer asks";
}

std::string pairingGaveWay() {
  return "gave way to a newcomer on a full list";
}

std::string pairingNextStep(std::size_t askers) {
  return askers == 1 ? "No code is on show: let it in, or ask for a new code on that computer."
                     : "No code is on show: let one of them in, or ask for a new code on that computer.";
}

// Joins two independent troubles, a pause and a paired list that couldn't be saved. Both can show
// together, the pause first, and there is no value when neither holds.
std::optional<std::string> pairingNote(const ControlPairing::Standing& standing, double now) {
  std::vector<std::string> parts;
  if (const auto& paused = standing.paused) {
    if (paused->untilResumed) {
      parts.push_back(
          "Pairing from other computers is paused until you resume it: too many wrong codes were typed since "
          "Tarvel Display started or pairing was last resumed.");
    } else {
      // A pause that has run out but still stands counts as one second left, so the text says "a
      // minute" rather than 0 or a negative number.
      const double left = std::max(paused->until - now, 1.0);
      // Rounds up, so pairing is never promised back too early: 61 seconds left reads "2 minutes".
      const auto minutes = static_cast<long long>(std::ceil(std::min(left, 1e15) / 60));
      parts.push_back("Pairing from other computers is paused for " +
                      (minutes == 1 ? std::string("a minute") : std::to_string(minutes) + " minutes") +
                      ": too many wrong codes were typed.");
    }
    // A host with many addresses can pause pairing again and again: the operator sees who it is,
    // up to a few lines of addresses.
    constexpr std::size_t kAddressesNamed = 10;
    // The end of the copy is the smaller of the list's size and the limit, since an iterator past
    // the end of a shorter list would be undefined. With 13 addresses ten are named and "and 3
    // more" follows.
    std::vector<std::string> named(paused->addresses.begin(),
                                   paused->addresses.begin() + std::min(paused->addresses.size(), kAddressesNamed));
    std::string addresses = joined(named, ", ");
    if (paused->addresses.size() > named.size())
      addresses += " and " + std::to_string(paused->addresses.size() - named.size()) + " more";
    parts.push_back("Paused since " + timeOfDay(paused->since) + " after " +
                    plural(static_cast<long long>(paused->wrongCodes), "wrong code", "wrong codes") + " from " +
                    plural(static_cast<long long>(paused->addresses.size()), "address", "addresses") + ": " +
                    addresses + ".");
  }
  if (standing.notSaved)
    parts.push_back("The paired Macs couldn\u2019t be saved (" + *standing.notSaved +
                    "), so a forgotten one would be paired again after a restart. Tarvel Display keeps trying.");
  if (parts.empty()) return std::nullopt;
  return joined(parts, " ");
}

std::string lookName(const std::optional<DisplayHealth>& health, const std::string& sender) {
  if (!health) return "Nothing yet";
  auto found = health->looks.find(sender);
  if (found == health->looks.end()) return "Nothing yet";
  // A sender that is listed with an empty name does have a look, so it is told apart from one that
  // isn't listed at all.
  return found->second.empty() ? "A look with no name" : shownText(found->second);
}

std::string runBy(const std::optional<DisplayHealth>& health) {
  if (!health || !health->owner) return "No app has claimed it";
  const DisplayClaim& owner = *health->owner;
  // Any source other than lights is worded as the content app, so a further kind of source needs
  // its own case here.
  return std::string(owner.app == ScreenSource::lights ? "Tarvel Lights" : "Tarvel Content") + " on " +
         shownText(owner.host);
}

std::string budgetLine(const LayoutBudget::Past& past, const std::string& numberLocale) {
  // Handed to sentenceFor() and used for the leftover counts as well, so every number in the line
  // is grouped by the same locale.
  auto number = [&numberLocale](int64_t n) { return groupedNumber(n, numberLocale); };
  std::string line = LayoutBudget::sentenceFor(past.pixels, past.canvases, int64_t(past.outputs.size()),
                                               int64_t(past.inputs.size()), number);
  // A few names a glance takes in; the rest are counted.
  constexpr std::size_t kNamed = 3;
  // Needs at least one name: back() on an empty list is undefined, and the two calls below check
  // for that first. One name gives the singular noun, three read as "A", "B" and "C", and five as
  // "A", "B", "C" and 2 more.
  auto named = [&](const std::vector<std::string>& names, const char* one, const char* many) {
    std::vector<std::string> quoted;
    for (std::size_t i = 0; i < std::min(names.size(), kNamed); ++i)
      quoted.push_back("\u201c" + shownText(names[i]) + "\u201d");
    std::string text = std::string(names.size() == 1 ? one : many) + " ";
    if (names.size() > kNamed)
      return text + joined(quoted, ", ") + " and " + number(int64_t(names.size() - kNamed)) + " more";
    // A copy, because pop_back() on the next line destroys the element.
    const std::string last = quoted.back();
    quoted.pop_back();
    return text + (quoted.empty() ? last : joined(quoted, ", ") + " and " + last);
  };
  std::vector<std::string> parts;
  if (!past.outputs.empty()) parts.push_back(named(past.outputs, "the output", "the outputs"));
  if (!past.inputs.empty()) parts.push_back(named(past.inputs, "the input", "the inputs"));
  if (!parts.empty()) line += " Left out: " + joined(parts, "; ") + ".";
  return line;
}

std::string graceText(double hours) {
  if (!std::isfinite(hours)) return "a long time";
  // Beyond what 64 bits hold the days are still a number people read.
  if (std::fabs(hours) >= 9e18) return fixedDecimals(hours / 24, 0) + " days";
  // Only whole days from two up are told in days: 72 hours reads "3 days", but 49 reads "49
  // hours". The casts here and at the end rely on the two returns above, which take out values
  // that don't fit 64 bits.
  if (hours >= 48 && std::fmod(hours, 24) == 0) return std::to_string(static_cast<long long>(hours / 24)) + " days";
  if (hours == 24) return "a day";
  // A part of an hour keeps one decimal, as in "1.5 hours". Past this line the value is whole, so
  // the last cast loses nothing.
  if (hours != std::round(hours)) return fixedDecimals(hours, 1) + " hours";
  return plural(static_cast<long long>(hours), "hour", "hours");
}

// Counts in steps of 1000, not 1024. Below 1000 the bytes are told exactly; above that the number
// gets more decimals as the unit grows.
std::string byteCountText(int64_t bytes) {
  if (bytes < 1000 && bytes > -1000) return plural(bytes, "byte", "bytes");
  double value = static_cast<double>(bytes);
  static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  int unit = 0;
  value /= 1000;
  // Moves on at 999.5 rather than 1000, so rounding can't print "1000 KB": 999,600 bytes becomes
  // 0.9996 MB and reads "1 MB". The limit on unit keeps the index inside the table.
  while (std::fabs(value) >= 999.5 && unit < 5) {
    value /= 1000;
    ++unit;
  }
  // None for KB, one for MB and two from GB up, with trailing zeros then dropped: 1,234,567 bytes
  // reads "1.2 MB" and 2,500,000,000 reads "2.5 GB".
  int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
  return trimZeros(fixedDecimals(value, decimals)) + " " + units[unit];
}

std::string mediaCountsText(const MediaSummary& summary) {
  std::vector<std::string> parts{plural(summary.files, "file", "files"), byteCountText(summary.bytes)};
  if (summary.uploading > 0) parts.push_back(std::to_string(summary.uploading) + " arriving");
  return joined(parts, kDot);
}

std::string lastPruneText(const std::optional<MediaPrune>& prune) {
  if (!prune) return "Not yet";
  QLocale locale;
  // rounded() turns a time that isn't finite into 0, the start of 1970, instead of an undefined
  // cast.
  QDateTime moment = QDateTime::fromSecsSinceEpoch(rounded(prune->at));
  std::string text = locale.toString(moment, QLocale::ShortFormat).toStdString();
  if (prune->files.empty()) return text + ", nothing to remove";
  return text + ", removed " + plural(static_cast<long long>(prune->files.size()), "file", "files") + " (" +
         byteCountText(prune->bytes) + ")";
}

std::string senderName(const std::string& sender) {
  if (sender == "lights") return "Tarvel Lights";
  if (sender == "content") return "Tarvel Content";
  // An unknown sender shows under its own identifier instead of vanishing from the sentence.
  return sender;
}

std::string mediaExplanation(const MediaSummary& summary) {
  // While any sender is still waited for, this reason replaces the grace period, which would
  // promise a removal that isn't going to happen yet.
  if (!summary.waitingFor.empty()) {
    std::vector<std::string> names;
    for (const std::string& sender : summary.waitingFor) names.push_back(senderName(sender));
    return "Nothing is pruned until " + joined(names, " and ") + " " +
           (summary.waitingFor.size() == 1 ? "says which media it sends" : "say which media they send") +
           " ahead of time.";
  }
  return "Files nothing has named for " + graceText(summary.graceHours) + " go" +
         (summary.autoPrune ? ", checked every hour" : "") + ".";
}

std::string pruneHelp(double graceHours) {
  return "Removes files nothing has named for " + graceText(graceHours) + ".";
}

std::string frameRateText(double frameRate) {
  // A whole rate drops its decimals: 60 reads "60 fps" and 59.94 reads "59.94 fps".
  if (std::isfinite(frameRate) && frameRate == std::round(frameRate)) return fixedDecimals(frameRate, 0) + " fps";
  if (!std::isfinite(frameRate)) return "0 fps";
  return fixedDecimals(frameRate, 2) + " fps";
}

// Builds one line such as: Display “Left” · 1920×1080 · 59.94 fps · sending 60. The device comes
// first, then the size and rate from the layout, then the measured rate from the health report.
std::string outputSummary(const ScreenOutput& output, const std::optional<DisplayHealth::Output>& health) {
  const ScreenDevice& device = output.device;
  std::string kind;
  switch (device.kind) {
    case ScreenDevice::Kind::display:
      // Without a name this leaves "Display " with a blank at its end. trimSpaces() below takes it
      // off, for the other kinds too.
      kind = "Display " + (device.name ? "\u201c" + *device.name + "\u201d" : std::string());
      break;
    case ScreenDevice::Kind::ndi:
      kind = "NDI\u00ae " + (device.name ? "\u201c" + *device.name + "\u201d" : std::string());
      break;
    case ScreenDevice::Kind::deckLink:
      // The vendor's device names begin with "DeckLink" already: the word is said once.
      kind = device.name && (*device.name == "DeckLink" || device.name->starts_with("DeckLink "))
                 ? *device.name
                 : "DeckLink " + device.name.value_or("");
      if (device.port) kind += " SDI " + std::to_string(*device.port);
      break;
    case ScreenDevice::Kind::preview:
      kind = "Preview only";
      break;
  }
  std::vector<std::string> parts;
  if (std::string trimmed = trimSpaces(kind); !trimmed.empty()) parts.push_back(trimmed);
  parts.push_back(std::to_string(output.size.width) + "\u00d7" + std::to_string(output.size.height));
  parts.push_back(frameRateText(output.frameRate));
  // The measured rate is told only for a running output. It is rounded to a whole number, so it
  // can differ slightly from the layout's rate beside it.
  if (health && health->state == DisplayHealth::Output::State::running && health->fps)
    parts.push_back("sending " + std::to_string(rounded(*health->fps)));
  return joined(parts, kDot);
}

Pill outputPill(const std::optional<DisplayHealth::Output>& health) {
  if (!health) return {StatusLevel::idle, "Starting"};
  // There is no default case, so a compiler that checks switches over enums can point out a state
  // added later. The return after the switch covers a value outside the enum.
  switch (health->state) {
    case DisplayHealth::Output::State::running:
      return {StatusLevel::ok, "Running"};
    case DisplayHealth::Output::State::missing:
      return {StatusLevel::warning, "Missing"};
    case DisplayHealth::Output::State::failed:
      return {StatusLevel::alert, "Failed"};
    case DisplayHealth::Output::State::disabled:
      return {StatusLevel::idle, "Off"};
  }
  return {StatusLevel::idle, "Starting"};
}

std::string timeOfDay(double at) {
  QLocale locale;
  QString format = locale.timeFormat(QLocale::ShortFormat);
  // The locale's short time style, with the seconds after the minutes.
  if (!format.contains(QLatin1Char('s'))) {
    // Puts the seconds straight after the minutes, so "h:mm AP" becomes "h:mm:ss AP" and the
    // day-half mark stays last. A format without "mm" has no known place for them, so the locale's
    // long style is used instead.
    qsizetype minutes = format.indexOf(QLatin1String("mm"));
    if (minutes >= 0)
      format.insert(minutes + 2, QLatin1String(":ss"));
    else
      format = locale.timeFormat(QLocale::LongFormat);
  }
  return locale.toString(QDateTime::fromSecsSinceEpoch(rounded(at)).time(), format).toStdString();
}

std::string sentLine(const ScreenMessage& message) {
  std::string line = "From " + shownText(message.by) + " at " + timeOfDay(message.at) + ".";
  switch (message.clears) {
    case ScreenMessage::Clears::byHand:
      break;
    case ScreenMessage::Clears::afterTime:
      // A message set to go after a time but carrying no end time gets no second sentence.
      if (message.until) line += " It goes at " + timeOfDay(*message.until) + ".";
      break;
    case ScreenMessage::Clears::atNextItem:
      line += " It goes at the next item.";
      break;
  }
  return line;
}

Pill soundPill(DisplaySound::State state) {
  switch (state) {
    case DisplaySound::State::ready:
      return {StatusLevel::ok, "Ready"};
    case DisplaySound::State::missing:
      return {StatusLevel::warning, "Not here"};
    case DisplaySound::State::off:
      return {StatusLevel::idle, "Off"};
  }
  return {StatusLevel::idle, "Off"};
}

std::string levelText(double level) {
  // Written as a negated comparison so that NaN, which fails every comparison, reads "Off" too.
  // Exactly -60 is off, while -59.6 is above the limit and reads "-60 dB".
  if (!(level > -60)) return "Off";
  return std::to_string(rounded(level)) + " dB";
}

std::string delayText(double offset) {
  // Cuts toward zero instead of rounding: 12.9 reads 12 and -12.9 reads -12. The clamp comes
  // before the cast, and a value that isn't finite reads 0.
  long long whole = !std::isfinite(offset) ? 0 : static_cast<long long>(std::clamp(std::trunc(offset), -9e18, 9e18));
  return std::to_string(whole) + " ms";
}

double levelToSend(double sliderValue) {
  // Uses the same rounding as levelText(), so for levels above -60 the number sent is the one
  // shown: -12.4 gives -12 in both.
  return static_cast<double>(rounded(sliderValue));
}

double offsetToSend(double sliderValue) {
  // Snaps to the nearest step of 5: 12 becomes 10, 13 becomes 15, and -7.5 goes away from zero to
  // -10.
  return static_cast<double>(rounded(sliderValue / 5) * 5);
}

std::string videoLine(const ScreenVideoState& video) {
  static const char* const phases[] = {"opening", "playing", "paused", "ended", "failed", "gone"};
  // The phase's number is the index into the table above, so the words must stay in the enum's
  // order, and a new phase needs its word at the matching place.
  std::string first = std::string("A video: ") + phases[static_cast<int>(video.phase)] + " " +
                      ScreenLiveText::formatDuration(video.position);
  if (video.duration) first += " of " + ScreenLiveText::formatDuration(*video.duration);
  // At most one remark follows the position. A problem outranks the reason for silence, which is
  // left out when both are set.
  if (video.problem) return first + ". " + *video.problem;
  if (video.silent) return first + ". " + *video.silent;
  return first;
}

std::vector<Choice> soundChoices(const DisplaySound& sound) {
  std::vector<Choice> choices{{"This computer\u2019s own output", ""}};
  bool chosenHere = false;
  for (const DisplaySoundOutput& output : sound.outputs) {
    // The first field is what the picker shows and the second the output's name, here the same
    // text.
    choices.push_back({output.name, output.name});
    if (sound.output && output.name == *sound.output) chosenHere = true;
  }
  // A chosen output that is absent from the list still gets an entry, so the current choice stays
  // visible. The remark goes only into the shown text; the second field keeps the plain name,
  // which still matches once the output is back.
  if (sound.output && !chosenHere) choices.push_back({*sound.output + " (not here)", *sound.output});
  return choices;
}

}  // namespace tarvel::StatusText
