/*
 * Turns template lines into the text to show at a given moment and reports whether anything in
 * them has run over. `evaluate` cuts each line into plain stretches and bracketed groups and hands
 * both to one Evaluation, whose `expand` replaces brace tokens with clock times, durations, facts
 * or the video callback's answer. The estimate is worked out once per call, before the first
 * token, so its tokens agree. Dates go through a formatter cache shared by all threads and kept
 * between calls. A missing value becomes empty text, and that emptiness decides which alternative
 * is taken and which group is dropped.
 */
#include "model/ScreenLiveText.hpp"

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "model/ScreenText.hpp"
#include "model/Text.hpp"

namespace tarvel {

namespace {

// The facts behind the `estimate` and `slip` tokens. The first and the last must be moments and
// the middle one a number of seconds; a fact of another kind counts as missing.
constexpr std::string_view kEstimateFact = "pco.service.estimate";
constexpr std::string_view kAfterFact = "pco.service.after";
constexpr std::string_view kEndsFact = "pco.service.ends";
constexpr UChar32 kMiddleDot = 0x00B7;
constexpr double kArgumentLimit = 1e11;

// The cast matters where char is signed: bytes of 0x80 and above would be negative there and pass
// the comparison.
bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// "a||b|" gives {"a", "b"}. The pieces are views into `text` and must not outlive it.
std::vector<std::string_view> splitNonEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// A split at the first separator that does not count empty pieces: ":a" gives {"a"}, "a:" gives
// {"a"}, "a::b" gives {"a", ":b"}.
std::pair<std::string_view, std::optional<std::string_view>> splitName(std::string_view token) {
  size_t start = 0;
  while (start < token.size() && token[start] == ':') ++start;
  size_t colon = token.find(':', start);
  if (colon == std::string_view::npos) return {token.substr(start), std::nullopt};
  std::string_view rest = token.substr(colon + 1);
  // An empty argument counts as none, so "time:" falls back to the default pattern just as "time"
  // does.
  if (rest.empty()) return {token.substr(start, colon - start), std::nullopt};
  return {token.substr(start, colon - start), rest};
}

// The whole text as one floating-point literal, C locale, nothing before or after it.
std::optional<double> readNumber(std::string_view text) {
  // The sign is taken off by hand because std::from_chars refuses a leading '+'. It does accept a
  // '-', so a second sign has to be refused here, or "+-5" would read as a number.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  auto format = std::chars_format::general;
  // std::from_chars takes hexadecimal digits without their "0x", so the prefix is removed first:
  // "0x1F" is read from "1F" and gives 31. A bare "0x" stays in the general format, stops at the
  // 'x' and fails the whole-text test below.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    format = std::chars_format::hex;
  }
  double value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, format);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return negative ? -value : value;
}

// An argument that reads as a finite number of magnitude at most 1e11.
std::optional<double> readBoundedNumber(std::optional<std::string_view> argument) {
  if (!argument) return std::nullopt;
  auto value = readNumber(*argument);
  if (!value || !std::isfinite(*value) || std::fabs(*value) > kArgumentLimit) return std::nullopt;
  return value;
}

// Whole numbers print without a fraction, others with one decimal: 3.0 gives "3", 2.5 gives "2.5"
// and 2.96 gives "3.0". The range test comes before the cast because converting a double outside
// the 64-bit range is undefined.
std::string numberText(double value) {
  if (value == std::floor(value) && value >= -9223372036854775808.0 && value < 9223372036854775808.0)
    return std::to_string(static_cast<long long>(value));
  // Large enough for the longest double in fixed notation: a sign, 309 digits, the point and one
  // decimal.
  char text[400];
  auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
  if (error != std::errc()) return {};
  return std::string(text, end);
}

// ICU's \s: [\t\n\f\r\p{Z}].
bool isPatternSpace(UChar32 c) {
  if (c == '\t' || c == '\n' || c == '\f' || c == '\r') return true;
  auto type = u_charType(c);
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// One decoded character with its byte range, `end` exclusive, so callers can copy the original
// bytes, including invalid ones, unchanged.
struct CodePoint {
  UChar32 c;  // negative for a byte that is not valid UTF-8
  size_t begin;
  size_t end;
};

std::vector<CodePoint> codePoints(std::string_view text) {
  std::vector<CodePoint> out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  int32_t i = 0;
  while (i < length) {
    int32_t begin = i;
    UChar32 c;
    // Moves `i` past the character or the invalid bytes, so the loop always advances.
    U8_NEXT(s, i, length, c);
    out.push_back({c, static_cast<size_t>(begin), static_cast<size_t>(i)});
  }
  return out;
}

// Date formatters, made once per pattern, locale, calendar and time zone and shared by every
// evaluation on every thread: making one loads locale data, and live text is evaluated per layer
// per frame. A formatter is used under its own lock (ICU's formatters keep a working calendar).
// The patterns come from senders, so the cache is bounded; the least recently used goes.
class DateFormatter {
 public:
  explicit DateFormatter(std::unique_ptr<icu::SimpleDateFormat> format) : format_(std::move(format)) {}
  // ICU dates count milliseconds, hence the factor of 1000. Only the ICU call needs the lock; the
  // result is local, so its conversion to UTF-8 runs outside.
  std::string format(double secondsSince1970) {
    icu::UnicodeString text;
    {
      std::lock_guard lock(mutex_);
      format_->format(static_cast<UDate>(secondsSince1970 * 1000.0), text);
    }
    std::string out;
    text.toUTF8String(out);
    return out;
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<icu::SimpleDateFormat> format_;
};

constexpr size_t kDateFormatterLimit = 64;

// `mutex` guards all the other members. `uses` is a counter that grows with each lookup, and an
// entry's `lastUse` is its value at that entry's latest use, so the smallest one marks the entry
// to evict.
struct DateFormatterCache {
  struct Entry {
    std::shared_ptr<DateFormatter> formatter;  // null: the pattern does not make a formatter
    uint64_t lastUse = 0;
  };
  std::mutex mutex;
  std::map<std::string, Entry> entries;  // by pattern, locale, calendar and zone
  uint64_t uses = 0;
  uint64_t made = 0;
};

DateFormatterCache& dateFormatters() {
  static DateFormatterCache cache;
  return cache;
}

// Returns null when ICU rejects the pattern or the locale data. An empty locale id means ICU's
// default locale.
std::shared_ptr<DateFormatter> makeDateFormatter(std::string_view pattern, const std::string& localeID,
                                                 const ScreenLiveText::Calendar& calendar) {
  icu::Locale locale = localeID.empty() ? icu::Locale::getDefault() : icu::Locale(localeID.c_str());
  if (!calendar.identifier.empty()) {
    // The keyword has a status of its own, so a calendar name that ICU refuses does not by itself
    // make the formatter fail.
    UErrorCode status = U_ZERO_ERROR;
    locale.setKeywordValue("calendar", calendar.identifier.c_str(), status);
  }
  UErrorCode status = U_ZERO_ERROR;
  auto made = std::make_unique<icu::SimpleDateFormat>(
      icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))), locale,
      status);
  if (U_FAILURE(status)) return nullptr;
  // The formatter takes ownership of the zone. For an unknown zone name ICU returns a zone that
  // behaves as GMT, not null. With no name given, the default zone is read here, once, and stays
  // with the formatter for as long as it is cached.
  made->adoptTimeZone(calendar.timeZone.empty()
                          ? icu::TimeZone::createDefault()
                          : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(calendar.timeZone)));
  return std::make_shared<DateFormatter>(std::move(made));
}

// Looks up under the lock, builds without it, then locks again to store. A null result is stored
// as well, so a pattern that makes no formatter is not tried again on every frame while its entry
// lasts.
std::shared_ptr<DateFormatter> dateFormatter(std::string_view pattern, const std::string& localeID,
                                             const ScreenLiveText::Calendar& calendar) {
  std::string key;
  key.reserve(pattern.size() + localeID.size() + calendar.identifier.size() + calendar.timeZone.size() + 3);
  // NUL cannot appear in a locale id, a calendar type or a zone name, so the key is unambiguous.
  key.append(localeID).push_back('\0');
  key.append(calendar.identifier).push_back('\0');
  key.append(calendar.timeZone).push_back('\0');
  key.append(pattern);
  DateFormatterCache& cache = dateFormatters();
  {
    std::lock_guard lock(cache.mutex);
    if (auto found = cache.entries.find(key); found != cache.entries.end()) {
      found->second.lastUse = ++cache.uses;
      return found->second.formatter;
    }
  }
  // Made outside the lock: other layers' dates need not wait for locale data to load.
  auto formatter = makeDateFormatter(pattern, localeID, calendar);
  std::lock_guard lock(cache.mutex);
  // Counts every build, including those that failed and those that lost the race to another
  // thread.
  cache.made += 1;
  // Evicts before inserting, so the map never holds more than the limit: 64 entries become 63,
  // then 64 again. A thread still using the evicted formatter keeps it alive through its
  // shared_ptr.
  if (cache.entries.size() >= kDateFormatterLimit) {
    auto oldest = std::min_element(cache.entries.begin(), cache.entries.end(),
                                   [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
    cache.entries.erase(oldest);
  }
  auto& entry = cache.entries[key];
  if (!entry.formatter) entry.formatter = formatter;  // a formatter another thread made first stays
  entry.lastUse = ++cache.uses;
  return entry.formatter;
}

// One call of evaluate(): the facts with the effective estimate.
class Evaluation {
 public:
  // Keeps references to the facts, the callback and the calendar, so these must outlive the
  // object; only the locale is copied.
  Evaluation(const ScreenLiveText::Facts& facts, double now, const ScreenLiveText::VideoCallback& video,
             const ScreenLiveText::Calendar& calendar, std::string_view locale)
      : facts_(facts), now_(now), video_(video), calendar_(calendar), localeID_(locale) {
    estimate_ = ScreenLiveText::effectiveEstimate(facts, now);
    const ScreenInfoValue* stored = plainFact(kEstimateFact);
    // Set only when the effective estimate differs from the stored one, so that a token naming the
    // fact directly shows the same moment as `estimate`. The caller's facts stay untouched.
    if (estimate_ && stored && stored->value != *estimate_) estimateFact_ = ScreenInfoValue::ofMoment(*estimate_);
  }

  // Appends `text` with its tokens filled in; counts the tokens and those with a value.
  void expand(std::string_view text, std::string& out, bool& over, int& tokens, int& valued) {
    size_t pos = 0;
    while (true) {
      size_t open = text.find('{', pos);
      if (open == std::string_view::npos) {
        out.append(text.substr(pos));
        return;
      }
      out.append(text.substr(pos, open - pos));
      // A '{' that is never closed is no token: it and everything after it are copied as they
      // stand.
      size_t close = text.find('}', open + 1);
      if (close == std::string_view::npos) {
        out.append(text.substr(open));
        return;
      }
      std::string_view token = text.substr(open + 1, close - open - 1);
      std::string value;
      // Alternatives are tried from left to right and the first with text wins:
      // "{countdown:x|time}" shows the clock when there is no moment `x`. Spaces and tabs around a
      // piece are trimmed here, but not around a token without '|'.
      if (token.find('|') != std::string_view::npos) {
        for (std::string_view piece : splitNonEmpty(token, '|')) {
          // Each piece gets its own flag, so a piece that yields no text cannot mark the result as
          // over.
          bool pieceOver = false;
          value = tokenText(trimSpacesAndTabs(piece), pieceOver);
          if (!value.empty()) {
            over = over || pieceOver;
            break;
          }
        }
      } else {
        value = tokenText(token, over);
      }
      // Alternatives count as one token together. `evaluate` compares the two counts to decide
      // whether a group stays.
      ++tokens;
      if (!value.empty()) ++valued;
      out += value;
      pos = close + 1;
    }
  }

 private:
  // Reads the caller's facts directly, without the moved estimate. The keys passed in are ASCII
  // constants, so they need no normalization.
  const ScreenInfoValue* plainFact(std::string_view key) const {
    auto it = facts_.find(std::string(key));
    return it == facts_.end() ? nullptr : &it->second;
  }

  // A fact of the working copy; fact names are kept in NFC form.
  const ScreenInfoValue* fact(std::string_view key) const {
    // ASCII text is already in NFC form, which spares most plain names the normalization.
    std::string name = isASCII(key) ? std::string(key) : nfc(key);
    if (name == kEstimateFact && estimateFact_) return &*estimateFact_;
    auto it = facts_.find(name);
    return it == facts_.end() ? nullptr : &it->second;
  }

  // Only a fact of kind moment counts; a number or a text gives nothing, as does a missing key.
  std::optional<double> moment(std::optional<std::string_view> key) const {
    if (!key) return std::nullopt;
    const ScreenInfoValue* value = fact(*key);
    if (!value || value->kind != ScreenInfoValue::Kind::moment) return std::nullopt;
    return value->value;
  }

  // Effective estimate minus planned end, so positive means late: an end at 1000 and an estimate
  // of 1300 give 300 seconds, "5 min behind".
  std::optional<ScreenLiveText::Slip> slip() const {
    const ScreenInfoValue* ends = plainFact(kEndsFact);
    if (!estimate_ || !ends || ends->kind != ScreenInfoValue::Kind::moment) return std::nullopt;
    return ScreenLiveText::slipText(*estimate_ - ends->value);
  }

  // Sets `over` to true but never back to false, so callers can pass one flag through many tokens.
  // The built-in names are tested first, so a fact with the same name as one of them is not
  // reached.
  std::string tokenText(std::string_view token, bool& over) {
    // Only the first separating colon splits, so "time:h:mm" keeps the whole pattern "h:mm" as its
    // argument.
    auto [name, argument] = splitName(token);
    if (name == "time") return formatDate(now_, argument.value_or("h:mm"));
    if (name == "date") return formatDate(now_, argument.value_or("EEE d MMM"));
    if (name == "countdown") {
      auto at = moment(argument);
      if (!at) return {};
      double remaining = *at - now_;
      // Exactly zero still counts as on time and shows "0:00"; only a moment already past sets the
      // flag and gets the plus sign.
      if (remaining >= 0) return ScreenLiveText::formatDuration(remaining);
      over = true;
      return "+" + ScreenLiveText::formatDuration(-remaining);
    }
    if (name == "elapsed") {
      auto at = moment(argument);
      if (!at) return {};
      return ScreenLiveText::formatDuration(std::max(now_ - *at, 0.0));
    }
    if (name == "until") {
      if (!argument) return {};
      auto target = parseCountdownTarget(*argument);
      if (!target) return {};
      CountdownText text = countdownText(target->past, target->moment - now_);
      if (text.passed) over = true;
      return text.text;
    }
    if (name == "since") {
      auto at = readBoundedNumber(argument);
      if (!at) return {};
      // The floor cancels the rounding up in formatDuration, so only full seconds count: 61.9
      // seconds show "1:01", where `elapsed` would show "1:02".
      return ScreenLiveText::formatDuration(std::floor(std::max(now_ - *at, 0.0)));
    }
    if (name == "left") {
      auto seconds = readBoundedNumber(argument);
      if (!seconds) return {};
      return ScreenLiveText::formatDuration(std::max(*seconds, 0.0));
    }
    if (name == "estimate") {
      if (!estimate_) return {};
      // Rounded to the nearest minute first, because a pattern without seconds simply cuts them
      // off: 35980 seconds into a day, 9:59:40, becomes 36000 and shows as 10:00 instead of 9:59.
      std::string text = formatDate(std::round(*estimate_ / 60) * 60, argument.value_or("h:mm"));
      if (auto s = slip(); s && s->behind) over = true;
      return text;
    }
    if (name == "slip") {
      auto s = slip();
      if (!s) return {};
      if (s->behind) over = true;
      return s->text;
    }
    if (name == "video") {
      // The callback may be empty, and calling an empty std::function throws.
      if (!video_) return {};
      auto seconds = video_(ScreenLiveText::videoQuery(argument));
      if (!seconds) return {};
      return ScreenLiveText::formatDuration(std::max(*seconds, 0.0));
    }
    // The whole token is looked up, not just the part before the colon, so fact names may contain
    // colons.
    const ScreenInfoValue* value = fact(token);
    if (!value) return {};
    switch (value->kind) {
      case ScreenInfoValue::Kind::text:
        return value->text;
      case ScreenInfoValue::Kind::number:
        return numberText(value->value);
      case ScreenInfoValue::Kind::moment:
        return formatDate(value->value, "h:mm");
    }
    return {};
  }

  std::string formatDate(double secondsSince1970, std::string_view pattern) {
    // Infinity and NaN are no dates; they give empty text, so the token counts as having no value.
    if (!std::isfinite(secondsSince1970)) return {};
    auto formatter = dateFormatter(pattern, localeID_, calendar_);
    if (!formatter) return {};
    return formatter->format(secondsSince1970);
  }

  const ScreenLiveText::Facts& facts_;
  double now_;
  const ScreenLiveText::VideoCallback& video_;
  const ScreenLiveText::Calendar& calendar_;
  std::string localeID_;
  std::optional<double> estimate_;
  std::optional<ScreenInfoValue> estimateFact_;  // the estimate of the working copy, when moved
};

}  // namespace

// Rounds up, so a countdown reaches "0:00" only when nothing is left: 59.2 gives "1:00" and 3725
// gives "1:02:05". Negative and non-finite values give "0:00".
std::string ScreenLiveText::formatDuration(double seconds) {
  double whole = std::ceil(seconds);
  if (!std::isfinite(whole) || whole < 0) whole = 0;
  // Caps at 99:59:59, which also keeps the cast to int in range and the text within its buffer.
  if (whole >= 359999) whole = 359999;
  int s = static_cast<int>(whole);
  char text[16];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%d:%02d", s / 60, s % 60);
  return text;
}

// Gives one output line per template line, empty ones included, and a single `over` flag for all
// of them.
ScreenLiveText::Result ScreenLiveText::evaluate(const std::vector<std::string>& lines, const Facts& facts, double now,
                                                const VideoCallback& video, const Calendar& calendar,
                                                std::string_view locale) {
  Result result;
  if (lines.empty()) return result;
  Evaluation evaluation(facts, now, video, calendar, locale);
  bool over = false;
  for (const std::string& templateLine : lines) {
    std::string_view line = templateLine;
    std::string out;
    bool groupDropped = false;
    int lineTokens = 0, lineValued = 0;
    size_t pos = 0;
    while (true) {
      size_t open = line.find('[', pos);
      // Groups do not nest: the first ']' after the '[' closes the group. A '[' without a ']'
      // leaves the rest of the line outside any group, bracket included.
      size_t close = open == std::string_view::npos ? open : line.find(']', open);
      if (close == std::string_view::npos) {
        evaluation.expand(line.substr(pos), out, over, lineTokens, lineValued);
        break;
      }
      evaluation.expand(line.substr(pos, open - pos), out, over, lineTokens, lineValued);
      std::string group;
      // Kept apart from the line's flag until the group is known to stay. A late `estimate` whose
      // pattern makes no formatter sets the flag without giving text, and a dropped group must not
      // report that.
      bool groupOver = false;
      int tokens = 0, valued = 0;
      evaluation.expand(line.substr(open + 1, close - open - 1), group, groupOver, tokens, valued);
      // Brackets around text without tokens are ordinary text and are put back. With tokens they
      // mark an optional group, which stays as soon as one token has a value.
      if (tokens == 0) {
        out += '[';
        out += group;
        out += ']';
      } else if (valued == 0) {
        groupDropped = true;
      } else {
        out += group;
        over = over || groupOver;
      }
      pos = close + 1;
    }
    // Only a dropped group can leave stray separators behind, so other lines keep their spacing as
    // written. When the group in "A · [{x}] · B" is dropped, "A ·  · B" remains and is tidied to
    // "A · B".
    result.lines.push_back(groupDropped ? tidySeparators(out) : std::move(out));
  }
  result.over = over;
  return result;
}

// Without a '=' the whole argument is the layer. Otherwise it is a comma-separated list:
// "canvas=Main, loops=no" sets the canvas to "Main" and `loops` to false. Keys ignore ASCII case,
// unknown keys and pieces without '=' are skipped, and the last of a repeated key wins.
ScreenLiveText::VideoQuery ScreenLiveText::videoQuery(std::optional<std::string_view> argument) {
  VideoQuery query;
  if (!argument || argument->empty()) return query;
  if (argument->find('=') == std::string_view::npos) {
    query.layer = std::string(*argument);
    return query;
  }
  for (std::string_view piece : splitNonEmpty(*argument, ',')) {
    size_t equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    std::string key(trimSpacesAndTabs(piece.substr(0, equals)));
    std::string value(trimSpacesAndTabs(piece.substr(equals + 1)));
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (key == "canvas") {
      // An empty value clears the field, undoing an earlier piece with the same key.
      query.canvas = value.empty() ? std::nullopt : std::optional(value);
    } else if (key == "layer") {
      query.layer = value.empty() ? std::nullopt : std::optional(value);
    } else if (key == "loops") {
      std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
      // Only these words turn loops off; any other value, even an empty one, turns them on.
      query.loops = !(value == "no" || value == "false" || value == "off" || value == "skip" || value == "0");
    }
  }
  return query;
}

// Less than two minutes either way is on time. From there minutes are rounded, halves up: 119
// gives "On time", 120 gives 2 minutes and 150 gives 3.
ScreenLiveText::Slip ScreenLiveText::slipText(double seconds) {
  if (std::fabs(seconds) < 120) return {"On time", false};
  double minutes = std::min(std::round(std::fabs(seconds) / 60), 5999.0);
  // std::min caps infinity but passes a NaN in its first argument through, and casting that to int
  // would be undefined.
  if (!std::isfinite(minutes)) minutes = 5999;
  std::string count = std::to_string(static_cast<int>(minutes));
  if (seconds > 0) return {count + " min behind", true};
  return {count + " min ahead", false};
}

// The estimate can be no earlier than `now` plus the seconds still to come. With an estimate of
// 1000 and 300 seconds to come, it stays 1000 at 600 but becomes 1200 at 900, and from then on
// moves with the clock. A negative count is ignored.
std::optional<double> ScreenLiveText::effectiveEstimate(const Facts& facts, double now) {
  auto estimate = facts.find(std::string(kEstimateFact));
  if (estimate == facts.end() || estimate->second.kind != ScreenInfoValue::Kind::moment) return std::nullopt;
  double value = estimate->second.value;
  auto after = facts.find(std::string(kAfterFact));
  if (after != facts.end() && after->second.kind == ScreenInfoValue::Kind::number && after->second.value >= 0)
    value = std::max(value, now + after->second.value);
  return value;
}

// Collapses each run of spaces and middle dots that holds two or more dots into one spaced dot.
// Runs with fewer dots keep their bytes, so double spaces survive. Dots and white space at either
// end go last: "· B" becomes "B".
std::string ScreenLiveText::tidySeparators(std::string_view line) {
  std::vector<CodePoint> points = codePoints(line);
  std::string joined;
  joined.reserve(line.size());
  size_t i = 0;
  while (i < points.size()) {
    auto inRun = [&](size_t k) {
      // Invalid bytes have a negative code and must not reach the ICU character test; they count
      // as ordinary text and are copied through.
      return points[k].c == kMiddleDot || (points[k].c >= 0 && isPatternSpace(points[k].c));
    };
    if (!inRun(i)) {
      joined.append(line.substr(points[i].begin, points[i].end - points[i].begin));
      ++i;
      continue;
    }
    size_t end = i;
    int dots = 0;
    while (end < points.size() && inRun(end)) dots += points[end++].c == kMiddleDot;
    if (dots >= 2)
      joined += " \u00B7 ";
    else
      joined.append(line.substr(points[i].begin, points[end - 1].end - points[i].begin));
    i = end;
  }
  auto trimmable = [](char32_t c) { return c == kMiddleDot || u_isUWhiteSpace(static_cast<UChar32>(c)); };
  return std::string(trimText(joined, trimmable));
}

// The first variable that is set and not empty decides, in the usual POSIX order of precedence.
// The encoding and modifier are cut off: "de_DE.UTF-8" gives "de_DE", and "C.UTF-8" becomes "C"
// and so "en_US_POSIX".
std::string ScreenLiveText::currentLocale() {
  for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* value = std::getenv(variable);
    if (!value || !*value) continue;
    std::string name(value);
    name = name.substr(0, name.find_first_of(".@"));
    if (name == "C" || name == "POSIX" || name.empty()) return "en_US_POSIX";
    return name;
  }
  return "en_US_POSIX";
}

// A running total for the whole process that is never reset, so a test should compare the values
// before and after.
uint64_t ScreenLiveText::dateFormattersMadeForTesting() {
  DateFormatterCache& cache = dateFormatters();
  std::lock_guard lock(cache.mutex);
  return cache.made;
}

ScreenLiveText::Calendar ScreenLiveText::Calendar::current() {
  return Calendar{};
}

}  // namespace tarvel
