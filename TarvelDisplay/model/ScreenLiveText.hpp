// Live text: the templates of text layers filled in every frame from the live facts.
//
// A template line holds tokens in braces ("{time}", "{countdown:doors}", "{a|b}") and optional
// groups in square brackets that vanish when none of their tokens has a value. Evaluation never
// fails: whatever cannot be read gives an empty value. Besides the lines it reports whether
// something is "over" (a countdown ran past its moment, the service runs behind), which the media
// library turns into the layer's over colour.
//
// Thread rules: pure functions; safe from any thread. The video callback runs synchronously on the
// caller's thread, inside evaluate(). Date formatters are made once per pattern, locale, calendar
// and time zone and shared between threads (a bounded cache, each formatter under its own lock).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/ScreenInfo.hpp"

namespace tarvel {

struct ScreenLiveText {
  using Result = ScreenLiveTextResult;
  using Facts = std::map<std::string, ScreenInfoValue>;

  // Which video's time a "{video}" token wants.
  struct VideoQuery {
    std::optional<std::string> layer;   // a video layer's id; none: any
    std::optional<std::string> canvas;  // none: the text layer's own canvas
    bool loops = true;                  // whether looping videos count

    bool operator==(const VideoQuery&) const = default;
  };
  // The seconds left of the video the query selects, or nothing.
  using VideoCallback = std::function<std::optional<double>(const VideoQuery&)>;

  // The calendar dates are written in: an ICU calendar type ("gregorian", "buddhist"...; empty:
  // the locale's own) and an IANA time zone (empty: the computer's).
  struct Calendar {
    std::string identifier;
    std::string timeZone;

    // The computer's calendar: the locale's own in the computer's time zone (TZ, /etc/localtime).
    static Calendar current();
  };
  // The computer's locale for dates, as an ICU locale id (from LC_ALL, LC_TIME, LANG).
  static std::string currentLocale();
  // How many date formatters the process made so far (tests).
  static uint64_t dateFormattersMadeForTesting();

  // Expands each template line with `facts` at moment `now` (seconds since 1970). Dates are
  // written with `calendar` and `locale` (an ICU locale id such as "en_US").
  static Result evaluate(const std::vector<std::string>& lines, const Facts& facts, double now,
                         const VideoCallback& video, const Calendar& calendar, std::string_view locale);

  // A duration as "m:ss", or "h:mm:ss" from one hour up: whole seconds rounded up, limited to
  // 0...359999 (99:59:59); a value that is not finite counts as 0.
  static std::string formatDuration(double seconds);

  // The pieces evaluate() is made of.

  // Reads the video token's argument: a bare layer id, or "canvas=..., layer=..., loops=no".
  static VideoQuery videoQuery(std::optional<std::string_view> argument);

  struct Slip {
    std::string text;  // "On time", "3 min behind", "3 min ahead"
    bool behind = false;
    bool operator==(const Slip&) const = default;
  };
  // How a service's estimated end stands against its planned end (seconds, positive: late).
  static Slip slipText(double seconds);

  // "pco.service.estimate" moved to now + "pco.service.after" when that is later; nothing unless
  // the estimate is a moment.
  static std::optional<double> effectiveEstimate(const Facts& facts, double now);

  // Mends the separators a vanished group leaves: runs of middle dots become one " · ", and no
  // white space or dot is left at either end.
  static std::string tidySeparators(std::string_view line);
};

}  // namespace tarvel
