/*
 * Renders one moment of a layout and its looks to PNG files, without opening a display.
 * renderCommand reads the layout, looks and facts, turns --time into a start and a moment, has an
 * engine made, gives it the layout, tempo, looks and facts, asks for one frame and writes the
 * pictures of the layout's outputs and canvases. prepareLooks has to run before parseRenderTime,
 * since the longest fade sets the default distance between start and moment. With --media, files
 * are linked by hash into a temporary folder, which a destructor or a signal handler working from
 * process-wide state removes.
 */
#include "app/RenderMode.hpp"

#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unicode/gregocal.h>
#include <unicode/numberformatter.h>
#include <unicode/timezone.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <ostream>
#include <set>
#include <sstream>
#include <system_error>

#include "app/UserLocale.hpp"
#include "decklink/DeckLinkSupport.hpp"
#include "engine/DisplayEngine.hpp"
#include "engine/OutputSink.hpp"
#include "media/LiveInput.hpp"
#include "media/MediaStore.hpp"
#include "media/Sha256.hpp"
#include "media/SoundOutputs.hpp"
#include "media/VideoSound.hpp"
#include "model/AppFolders.hpp"
#include "model/Json.hpp"
#include "model/ScreenInfo.hpp"
#include "model/ScreenLayout.hpp"
#include "model/ScreenLook.hpp"
#include "model/ScreenMessage.hpp"
#include "model/StateFile.hpp"
#include "ndi/NDISupport.hpp"
#include "render/GPU.hpp"
#include "runtime/Clock.hpp"
#include "runtime/LocaleFree.hpp"

namespace tarvel {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "--render needs a layout and at least one look: --render LAYOUT.json LOOK.json --out DIR";
constexpr const char* kNeedsOut = "--render needs --out DIR";
constexpr const char* kBadTime =
    "--time is seconds after the looks start (2.5), or a moment: 19:42, 19:42:05, 2026-11-22T19:42:05";
constexpr const char* kBadFacts =
    " didn’t read as facts: an update ({\"source\", \"values\"}), a list of them, or {\"key\": value}";

// ---- numbers and times ----

locale_t cLocale() {
  // Made once, on first use, and kept for the life of the process, so callers must not free it.
  static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

// A whole decimal integer with an optional sign, as Swift's Int(text) reads it.
std::optional<int64_t> readWholeNumber(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // At most 18 digits keeps the value below 10^18, inside int64_t, so the loop below cannot
  // overflow. An empty text or a bare sign ends here too, which is why text.front() in the return
  // has a character to look at.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int64_t value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return text.front() == '-' ? -value : value;
}

// Exactly `width` decimal digits, for the date forms.
std::optional<int> readDigits(std::string_view text, size_t width) {
  // Signs and spaces fail the digit test, so "+7" is not a two-digit field.
  if (text.size() != width) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// A calendar date and time with no zone of its own; instantOf and wallTimeOf convert it through a
// calendar that has one. Months count from 1 here and from 0 in ICU, so both conversions shift by
// one.
struct WallTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// A century is a leap year only when 400 divides it: 1900 is not one, 2000 is.
bool isLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month is checked first because it indexes kDays. 2024-02-29 passes with 28 + 1 days,
// 2026-02-29 does not, and a leap second (:60) is refused.
bool isValid(const WallTime& t) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.month < 1 || t.month > 12 || t.day < 1) return false;
  int days = kDays[t.month - 1] + (t.month == 2 && isLeapYear(t.year) ? 1 : 0);
  return t.day <= days && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 &&
         t.second <= 59;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so a leap day falls at the end and doesn't shift the other
  // months. 2026-11-22 gives era 5, yoe 26, doy 266 and doe 9762, so 5 * 146097 + 9762 - 719468 =
  // 20779 days.
  y -= m <= 2;
  // Subtracting 399 makes the truncating division round down for negative years, which keeps yoe
  // within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The calendar of a run: Gregorian in the given zone; a wall time the clock skips reads as the next
// one that exists, one it repeats as the first.
std::unique_ptr<icu::Calendar> makeCalendar(const std::string& timeZone) {
  UErrorCode status = U_ZERO_ERROR;
  // An empty name means the system's zone. ICU answers a name it doesn't know with its unknown
  // zone, which runs at GMT, so such a name doesn't show up as a null calendar.
  icu::TimeZone* zone = timeZone.empty() ? icu::TimeZone::createDefault()
                                         : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone));
  auto calendar = std::make_unique<icu::GregorianCalendar>(zone, status);  // adopts the zone
  if (U_FAILURE(status)) return nullptr;
  // ICU heeds the skipped-time option below only in a lenient calendar. Leniency also rolls
  // impossible dates over, so instantOf checks its fields before setting them.
  calendar->setLenient(true);
  calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
  calendar->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
  return calendar;
}

std::optional<double> instantOf(icu::Calendar& calendar, const WallTime& t) {
  // Without this check the lenient calendar would turn 2026-02-30 into a day in March instead of
  // refusing it.
  if (!isValid(t)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // The setter below leaves the milliseconds alone, so without clear() those of an earlier
  // setTime, such as the one wallTimeOf makes for today's date, would leak into the result.
  calendar.clear();
  calendar.set(t.year, t.month - 1, t.day, t.hour, t.minute, t.second);
  UDate millis = calendar.getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  return millis / 1000.0;
}

std::optional<WallTime> wallTimeOf(icu::Calendar& calendar, double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // ICU counts in milliseconds. Rounding down rather than toward zero keeps moments before 1970 in
  // the second they belong to: -0.0005 s becomes -1 ms, which is 23:59:59 UTC of the day before.
  calendar.setTime(std::floor(seconds * 1000.0), status);
  WallTime t;
  // The extended year is a plain signed number with no era beside it. ICU calls do nothing once
  // status holds a failure, so the one check after the last get covers them all.
  t.year = calendar.get(UCAL_EXTENDED_YEAR, status);
  t.month = calendar.get(UCAL_MONTH, status) + 1;
  t.day = calendar.get(UCAL_DATE, status);
  t.hour = calendar.get(UCAL_HOUR_OF_DAY, status);
  t.minute = calendar.get(UCAL_MINUTE, status);
  t.second = calendar.get(UCAL_SECOND, status);
  if (U_FAILURE(status)) return std::nullopt;
  return t;
}

// "H:M" or "H:M:S" today, in the calendar's zone.
std::optional<double> clockMoment(std::string_view text, double now, icu::Calendar& calendar) {
  // Empty pieces are dropped, so "19::42" reads like "19:42". A full date and time fails here,
  // either because it has more than three pieces or because "2026-11-22T19" is no whole number,
  // and readMoment then tries the other forms.
  std::vector<std::string_view> parts;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find(':', begin);
    if (end == std::string_view::npos) end = text.size();
    if (end > begin) parts.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  std::optional<int64_t> values[3] = {readWholeNumber(parts[0]), readWholeNumber(parts[1]),
                                      parts.size() == 3 ? readWholeNumber(parts[2]) : int64_t{0}};
  // The limit only makes the casts to int below lossless; real clock ranges are checked by isValid
  // inside instantOf, which refuses 25:00.
  for (const auto& v : values)
    if (!v || *v < -100000 || *v > 100000) return std::nullopt;
  // "Today" is the date at `now` in the calendar's zone, not in UTC. A clock time that has already
  // passed stays on that date and doesn't move to tomorrow.
  auto today = wallTimeOf(calendar, now);
  if (!today) return std::nullopt;
  today->hour = static_cast<int>(*values[0]);
  today->minute = static_cast<int>(*values[1]);
  today->second = static_cast<int>(*values[2]);
  return instantOf(calendar, *today);
}

// "yyyy-MM-dd", the separator, then "HH:mm" or "HH:mm:ss"; every field has its fixed width and the
// date must exist.
std::optional<WallTime> readDateAndTime(std::string_view text, char separator, bool withSeconds) {
  const size_t size = withSeconds ? 19 : 16;
  // The length is compared first, so the fixed positions after it can be indexed without a further
  // bounds check.
  if (text.size() != size || text[4] != '-' || text[7] != '-' || text[10] != separator || text[13] != ':' ||
      (withSeconds && text[16] != ':'))
    return std::nullopt;
  auto year = readDigits(text.substr(0, 4), 4);
  auto month = readDigits(text.substr(5, 2), 2);
  auto day = readDigits(text.substr(8, 2), 2);
  auto hour = readDigits(text.substr(11, 2), 2);
  auto minute = readDigits(text.substr(14, 2), 2);
  auto second = withSeconds ? readDigits(text.substr(17, 2), 2) : std::optional<int>(0);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  WallTime t{*year, *month, *day, *hour, *minute, *second};
  if (!isValid(t)) return std::nullopt;
  return t;
}

// An ISO 8601 instant: extended form with seconds and a zone (Z, ±HH:MM or ±HHMM).
std::optional<double> isoMoment(std::string_view text) {
  // Nineteen characters of date and time plus at least one for the zone, so zone.front() below has
  // something to read.
  if (text.size() < 20) return std::nullopt;
  auto t = readDateAndTime(text.substr(0, 19), 'T', true);
  if (!t) return std::nullopt;
  std::string_view zone = text.substr(19);
  int64_t offset = 0;
  if (zone != "Z") {
    if (zone.front() != '+' && zone.front() != '-') return std::nullopt;
    std::string_view hhmm = zone.substr(1);
    std::optional<int> hours, minutes;
    if (hhmm.size() == 5 && hhmm[2] == ':') {
      hours = readDigits(hhmm.substr(0, 2), 2);
      minutes = readDigits(hhmm.substr(3, 2), 2);
    } else if (hhmm.size() == 4) {
      hours = readDigits(hhmm.substr(0, 2), 2);
      minutes = readDigits(hhmm.substr(2, 2), 2);
    }
    // A zone in neither of the two shapes leaves hours and minutes empty and is refused here.
    if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
    // The offset is how far local time runs ahead of UTC, so it is subtracted at the end:
    // 19:42:05+01:00 is 18:42:05 UTC.
    offset = (*hours * 3600 + *minutes * 60) * (zone.front() == '-' ? -1 : 1);
  }
  int64_t days = daysFromCivil(t->year, t->month, t->day);
  return static_cast<double>(days * 86400 + t->hour * 3600 + t->minute * 60 + t->second - offset);
}

std::optional<double> localMoment(std::string_view text, icu::Calendar& calendar) {
  // Length and separator differ between the four forms, so a text fits at most one and their order
  // doesn't change the result.
  for (auto [separator, withSeconds] : {std::pair{'T', true}, {'T', false}, {' ', true}, {' ', false}})
    if (auto t = readDateAndTime(text, separator, withSeconds)) return instantOf(calendar, *t);
  return std::nullopt;
}

// The moment rows of the grammar: today's clock time, an ISO instant, a local date and time.
std::optional<double> readMoment(std::string_view text, double now, icu::Calendar& calendar) {
  // The three readers don't compete: a clock time holds no date, an ISO instant needs a zone after
  // its 19 characters, and a local one must be exactly 16 or 19 long.
  if (auto m = clockMoment(text, now, calendar)) return m;
  if (auto m = isoMoment(text)) return m;
  return localMoment(text, calendar);
}

// Seconds as a plain number in `locale`'s number style (a POSIX locale name): up to three decimals,
// never "-0". ICU formats it, so the process's C numeric locale, which other code reads and writes
// numbers by, stays as it is.
std::string plainSeconds(double seconds, const std::string& locale) {
  // Anything that rounds to nothing is 0 without a sign, as ICU would keep it.
  if (std::fabs(seconds) <= 0.0005) seconds = 0;
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString text = icu::number::NumberFormatter::withLocale(numberLocale(locale))
                                      .precision(icu::number::Precision::maxFraction(3))
                                      .formatDouble(seconds, status)
                                      .toString(status);
  // If ICU fails, the line still gets a number, only without the locale's style.
  if (U_FAILURE(status)) return fixedDecimals(seconds, 3);
  std::string out;
  return text.toUTF8String(out);
}

// Describes the chosen moment for the user in the same zone the time was read in. If the calendar
// can't be made or can't convert the moment, the date reads "?" and the rest of the line still
// stands.
std::string momentLine(const RenderTimes& times, const RenderEnvironment& environment) {
  std::string when = "?";
  if (auto calendar = makeCalendar(environment.timeZone))
    if (auto t = wallTimeOf(*calendar, times.moment)) {
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", t->year, t->month, t->day, t->hour,
                    t->minute, t->second);
      when = buffer;
    }
  return "at " + when + " (live text’s clock), " + plainSeconds(times.moment - times.start, environment.numberLocale) +
         " s after the looks start";
}

// ---- files ----

// The whole file, or why it could not be read: the system's reason, or that it is over the size
// limit of JSON files.
std::optional<std::string> readWholeFile(const std::string& path, std::string& whyNot) {
  return readFileText(path, &whyNot);
}

// R needs a static decode that takes a Json and gives an optional-like result. whyNot ends up with
// the reason from the step that failed: reading, parsing, or decoding, where `what` completes the
// sentence, as in "the JSON isn’t a look".
template <class R>
std::optional<R> readRecord(const std::string& path, const char* what, std::string& whyNot) {
  auto text = readWholeFile(path, whyNot);
  if (!text) return std::nullopt;
  auto json = parseJson(*text, whyNot);
  if (!json) return std::nullopt;
  auto record = R::decode(*json);
  if (!record) whyNot = std::string("the JSON isn’t ") + what;
  return record;
}

// Reads in 4 MiB pieces, so a long video is never held in memory whole. Folders and files that
// can't be opened or read give nothing, and linkMedia passes over them.
std::optional<std::string> hashOfFile(const fs::path& file) {
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  Sha256 hash;
  std::vector<char> chunk(4 * 1024 * 1024);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (in.bad()) return std::nullopt;
    // The last read usually comes up short and sets the stream's fail state, yet gcount still
    // tells how many bytes arrived. They have to be hashed before the loop condition is tested
    // again.
    if (in.gcount() > 0) hash.update(chunk.data(), static_cast<size_t>(in.gcount()));
  }
  return sha256Hex(hash.finish());
}

// An existing file of that name is replaced. The result is taken after close() because buffered
// bytes may reach the disk only then, so a full disk can first show up there.
bool writeFile(const fs::path& file, const std::vector<uint8_t>& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}

// Removes the run's link folder on every way out once it exists: returns, exceptions, and SIGTERM
// or SIGINT (see FolderRemovedOnSignal).
struct LinkFolder {
  std::optional<fs::path> path;
  std::optional<FolderRemovedOnSignal> onSignal;
  // Meant to be called once per run, before anything is put into the folder. The guard is built in
  // place, so no temporary's destructor puts the old handlers back.
  void set(fs::path folder) {
    path = std::move(folder);
    onSignal.emplace(*path);
  }
  ~LinkFolder() {
    // The handlers go back first, so the signal handler and remove_all don't work on the same
    // folder together. remove_all deletes the links themselves and not the media files they point
    // to.
    onSignal.reset();
    if (!path) return;
    std::error_code error;
    fs::remove_all(*path, error);
  }
};

// The folder a signal handler removes: a fixed buffer, since the handler may not allocate.
char signalFolder[4096];
// True while signalFolder holds a path to remove. The handler takes it with exchange, so the
// removal starts at most once even if both signals arrive.
std::atomic<bool> signalFolderSet{false};
// The handlers found on installation, put back by the destructor. The buffer, the flag and this
// pair exist once per process, so one FolderRemovedOnSignal may be alive at a time.
struct sigaction previousTerm {};
struct sigaction previousInt {};

// One entry as getdents64 lays it out.
struct DirectoryEntry {
  // Records vary in length: `length` leads to the next one, and name[1] marks where the
  // NUL-terminated name begins. The name starts at byte 19 while sizeof is 24 through padding, so
  // the reader uses offsetof and not the struct's size.
  uint64_t inode;
  int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// Async-signal-safe: only open, getdents64, unlinkat, lseek, rmdir, close and the re-raise. The
// folder is flat (links only); passes repeat until one finds nothing left to remove.
void removeFolderAndEnd(int signal) {
  if (signalFolderSet.exchange(false)) {
    // O_NOFOLLOW makes the open fail if the path itself has become a symbolic link, so nothing
    // behind such a link is touched.
    int folder = ::open(signalFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (folder >= 0) {
      // Aligned to 8 because the records read from it begin with 64-bit fields.
      alignas(8) char entries[4096];
      // Removing entries while listing them can make the listing miss some, so each pass starts
      // again from the top. The cap makes sure the handler ends.
      for (int pass = 0; pass < 1000; ++pass) {
        bool removed = false;
        ::lseek(folder, 0, SEEK_SET);
        for (long n; (n = ::syscall(SYS_getdents64, folder, entries, sizeof entries)) > 0;) {
          for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const DirectoryEntry*>(entries + at);
            const char* name = entries + at + offsetof(DirectoryEntry, name);
            // unlinkat stands before the "or", so it is called for each entry even after one has
            // been removed. With no flags it doesn't remove subfolders.
            if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
              removed = ::unlinkat(folder, name, 0) == 0 || removed;
            at += entry->length;
          }
        }
        if (!removed) break;
      }
      ::close(folder);
      ::rmdir(signalFolder);
    }
  }
  // End the way the signal would have ended the process.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

FolderRemovedOnSignal::FolderRemovedOnSignal(const std::filesystem::path& folder) {
  const std::string& text = folder.native();
  // A path that doesn't fit with its NUL installs nothing; installed_ stays as it was, and the
  // folder is then removed only by LinkFolder's destructor.
  if (text.size() >= sizeof signalFolder) return;
  std::memcpy(signalFolder, text.c_str(), text.size() + 1);
  // Set after the path is complete and before the handlers go in, so the handler can't find half a
  // path.
  signalFolderSet = true;
  struct sigaction action {};
  action.sa_handler = removeFolderAndEnd;
  sigemptyset(&action.sa_mask);
  // The signal's default action is back as soon as the handler is entered. The signal also stays
  // blocked while the handler runs, so the one it raises itself takes effect when it returns.
  action.sa_flags = SA_RESETHAND;
  ::sigaction(SIGTERM, &action, &previousTerm);
  ::sigaction(SIGINT, &action, &previousInt);
  installed_ = true;
}

FolderRemovedOnSignal::~FolderRemovedOnSignal() {
  if (!installed_) return;
  // Cleared before the old handlers return, so a signal landing in between still ends the process
  // but leaves the folder to the caller.
  signalFolderSet = false;
  ::sigaction(SIGTERM, &previousTerm, nullptr);
  ::sigaction(SIGINT, &previousInt, nullptr);
}

namespace {}  // namespace

// ---- the helpers ----

std::optional<std::string> optionValue(std::string_view name, const std::vector<std::string>& arguments) {
  // The first occurrence counts, and the argument after it is taken as it stands, even if it
  // begins with "--". A name at the very end has no value.
  auto it = std::find(arguments.begin(), arguments.end(), name);
  if (it == arguments.end() || std::next(it) == arguments.end()) return std::nullopt;
  return *std::next(it);
}

std::vector<std::string> positionalFiles(const std::vector<std::string>& arguments) {
  std::vector<std::string> files;
  auto it = std::find(arguments.begin(), arguments.end(), "--render");
  if (it == arguments.end()) return files;
  // rfind with position 0 tests just the start of the text. From --render a.json b.json --out d
  // this gives a.json and b.json: the layout first, then the looks.
  for (++it; it != arguments.end() && it->rfind("--", 0) != 0; ++it) files.push_back(*it);
  return files;
}

std::optional<double> readPlainNumber(std::string_view text) {
  // strtod would skip leading spaces by itself, so they are refused beforehand.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())) ||
      std::isspace(static_cast<unsigned char>(text.back())))
    return std::nullopt;
  std::string copy(text);  // strtod needs the terminating NUL; an inner NUL ends the copy early
  if (copy.find('\0') != std::string::npos) return std::nullopt;
  char* end = nullptr;
  double value = strtod_l(copy.c_str(), &end, cLocale());
  // The whole text must be used up, so "2.5s" is no number, and isfinite turns away "inf", "nan"
  // and overflow such as "1e999".
  if (end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<RenderTimes> parseRenderTime(const std::optional<std::string>& text, double now,
                                           const std::string& timeZone, double longestFade) {
  // RenderTimes holds the start first, then the moment. With now = 1000 and a longest fade of 2,
  // no text gives 1000 and 1002, when the fades have just ended; "2.5" gives 1000 and 1002.5.
  if (!text || text->empty()) return RenderTimes{now, now + longestFade};
  if (auto seconds = readPlainNumber(*text)) return RenderTimes{now, now + *seconds};
  auto calendar = makeCalendar(timeZone);
  if (!calendar) return std::nullopt;
  // "A+B" puts the picture at moment A, with the looks started B seconds earlier: "19:42+3" starts
  // them at 19:41:57. A must not be a plain number, so "5+3" is refused.
  if (size_t plus = text->rfind('+'); plus != std::string::npos) {
    std::string_view a = std::string_view(*text).substr(0, plus);
    auto b = readPlainNumber(std::string_view(*text).substr(plus + 1));
    if (b && *b >= 0 && !a.empty() && !readPlainNumber(a))
      if (auto m = readMoment(a, now, *calendar)) return RenderTimes{*m - *b, *m};
  }
  // A bare moment starts the looks one longest fade earlier, so the picture shows them with their
  // fades complete.
  if (auto m = readMoment(*text, now, *calendar)) return RenderTimes{*m - longestFade, *m};
  return std::nullopt;
}

std::optional<std::vector<ScreenInfoUpdate>> readFacts(std::string_view bytes, std::string* refused) {
  if (jsonNestsTooDeep(bytes)) {
    // Parsed again only for the reason it writes into `refused`. The other failures leave
    // `refused` alone, and renderCommand then prints its general description of facts.
    if (refused) parseJson(bytes, *refused);
    return std::nullopt;
  }
  auto json = parseJson(bytes);
  if (!json) return std::nullopt;
  std::vector<ScreenInfoUpdate> updates;
  if (json->is_array()) {
    // One element that doesn't decode refuses the whole list, while an empty list is valid and
    // gives no updates.
    for (const Json& element : *json) {
      auto update = ScreenInfoUpdate::decode(element);
      if (!update) return std::nullopt;
      updates.push_back(std::move(*update));
    }
    return updates;
  }
  if (!json->is_object()) return std::nullopt;
  // "values" marks an update only when it holds an object; {"values": 3} goes on below as a single
  // fact with that name.
  if (auto values = json->find("values"); values != json->end() && values->is_object()) {
    auto update = ScreenInfoUpdate::decode(*json);
    if (!update) return std::nullopt;
    updates.push_back(std::move(*update));
    return updates;
  }
  // The shape GET /info answers: fact name to value, from no sender in particular.
  auto update = ScreenInfoUpdate::decode(Json{{"source", "render"}, {"values", *json}, {"replace", false}});
  if (!update) return std::nullopt;
  updates.push_back(std::move(*update));
  return updates;
}

double prepareLooks(std::vector<ScreenLook>& looks) {
  std::set<ScreenSource> seen;
  double longest = 0;
  for (ScreenLook& look : looks) {
    // The first look of a source has no earlier look to fade from, so it stands at once. Two looks
    // of one source with fades 2 and 3, then one of another source with fade 5, become 0, 3 and 0,
    // and the result is 3.
    if (seen.insert(look.source).second)
      look.fade = 0;
    else
      longest = std::max(longest, look.fade);
  }
  return longest;
}

std::optional<std::string> pictureFileName(std::string_view prefix, std::string_view id) {
  // The id comes from the layout file. A slash could lead out of the output folder, and a NUL
  // would cut the name short when it reaches the system.
  if (id == "." || id == ".." || id.find('/') != std::string_view::npos || id.find('\0') != std::string_view::npos)
    return std::nullopt;
  return std::string(prefix) + std::string(id) + ".png";
}

std::optional<std::string> mediaTypeForExtension(std::string_view extension) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"},       {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"heic", "image/heic"},     {"heif", "image/heif"}, {"tif", "image/tiff"},  {"tiff", "image/tiff"},
      {"webp", "image/webp"},     {"bmp", "image/bmp"},   {"mp4", "video/mp4"},   {"m4v", "video/x-m4v"},
      {"mov", "video/quicktime"},
  };
  std::string lower(extension);
  // Lowers ASCII letters only, so the result doesn't depend on the process's locale: "JPG" gives
  // image/jpeg. The extension comes without its dot.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [ext, type] : kTypes)
    if (lower == ext) return std::string(type);
  return std::nullopt;
}

// Builds a folder of links named by content hash and stored extension, which renderCommand hands
// to the engine as its media folder. A file that can't be used is passed over without stopping the
// run.
void linkMedia(const fs::path& mediaFolder, const fs::path& linkFolder, std::ostream& out) {
  std::error_code error;
  fs::create_directories(linkFolder, error);
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(mediaFolder, error), end; !error && it != end; it.increment(error))
    entries.push_back(it->path());
  // A listing that breaks off partway counts as no files at all, not as a partial set.
  if (error) entries.clear();
  // Directory order is not defined, so sorting by name fixes which of two identical files gets the
  // link and the order of the printed lines.
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  for (const fs::path& entry : entries) {
    std::string extension = entry.extension().string();
    // A name such as ".png" counts as having no extension, so it is skipped here.
    if (extension.empty()) continue;
    auto type = mediaTypeForExtension(std::string_view(extension).substr(1));
    if (!type) continue;
    auto stored = MediaStore::fileExtension(*type);
    if (!stored) continue;
    // The link points to an absolute path, since a relative target would be looked up from the
    // link folder. Its errors are ignored, so the line below is printed for a duplicate as well.
    auto hash = hashOfFile(entry);
    if (!hash) continue;
    // A second file with the same bytes finds the link taken; the first one stands.
    fs::create_symlink(fs::absolute(entry, error), linkFolder / (*hash + "." + *stored), error);
    out << "media " << entry.filename().string() << " = " << *hash << '\n';
  }
}

// ---- the mode ----

namespace {

// The display engine of one run: no state folder, exact video frames, no outputs shown, no sound,
// DeckLink and NDI supports that load nothing, a clock that stands still at the moment, and
// a GL context of its own on the surfaceless platform, so no display is opened.
class DisplayRenderEngine final : public RenderEngine {
 public:
  explicit DisplayRenderEngine(std::shared_ptr<DisplayEngine> engine) : engine_(std::move(engine)) {}
  ~DisplayRenderEngine() override { stop(); }

  void applyLayout(const ScreenLayout& layout) override { engine_->applyLayout(layout); }
  void setTempo(const ScreenTempo& tempo) override { engine_->setTempo(tempo); }
  std::vector<std::string> applyLook(const ScreenLook& look, double start) override {
    return engine_->applyLook(look, start);
  }
  void applyInfo(const ScreenInfoUpdate& update) override { engine_->applyInfo(update); }
  RenderPictures renderOnce(double moment) override {
    RenderedFrame frame = engine_->renderOnce(moment);
    return RenderPictures{std::move(frame.canvases), std::move(frame.outputs)};
  }
  void stop() override {
    // renderCommand stops the engine and then destroys it, and the destructor stops it again; the
    // flag lets only the first call through.
    if (stopped_) return;
    stopped_ = true;
    engine_->stop();
  }

 private:
  std::shared_ptr<DisplayEngine> engine_;
  bool stopped_ = false;
};

std::string hostName() {
  char name[256] = {};
  // One byte is held back from the zeroed buffer, so the name ends in a NUL even if the system
  // cuts it off.
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

}  // namespace

DisplayEngine::Options offscreenEngineOptions(const std::filesystem::path& mediaFolder, double moment) {
  DisplayEngine::Options options;
  options.stateFolder = std::nullopt;
  options.mediaFolder = mediaFolder;
  options.videoMode = DisplayEngine::VideoMode::exact;
  // An NDI support that never loads the runtime, whatever the environment says.
  auto ndi = NDISupport::notBuilt();
  // Likewise a DeckLink support that never loads the driver.
  auto deckLink = DeckLinkSupport::notBuilt();
  // Outputs, inputs and the engine itself share the same two support objects, so none of them gets
  // a way to load a driver by itself.
  options.outputs = std::make_shared<StandardOutputFactory>(false, false, ndi, deckLink);
  options.inputs = std::make_shared<StandardLiveInputs>(ndi, deckLink);
  options.ndi = ndi;
  options.deckLink = deckLink;
  options.sound = VideoSound::create(std::make_shared<NoSoundOutputs>(), std::nullopt);
  options.soundDriver = nullptr;  // no stream is ever made: every play stays silent
  options.clock = std::make_shared<ManualClock>(moment, SystemClock().uptime());
  options.host = hostName();
  // Without --media the folder is the app's own, so the run leaves automatic pruning off.
  options.autoPrune = false;
  options.mediaGrace = 86'400;
  options.pruneEvery = 3'600;
  options.pruneFirstAfter = 600;
  return options;
}

// Gives a function that turns failures into a null engine and a reason in whyNot. Both the GPU and
// the engine are made inside the try, so either one's failure reaches renderCommand as a printed
// line and status 1.
RenderEngineMaker standardRenderEngineMaker() {
  return [](const RenderEngineSetup& setup, std::string& whyNot) -> std::unique_ptr<RenderEngine> {
    try {
      auto gpu = std::make_shared<GPU>(GPUDevice{GPUDevice::Platform::surfaceless, {}});
      return std::make_unique<DisplayRenderEngine>(
          DisplayEngine::make(offscreenEngineOptions(setup.mediaFolder, setup.moment), std::move(gpu)));
    } catch (const GPU::Failure& failure) {
      whyNot = failure.description();
    } catch (const std::exception& failure) {
      whyNot = failure.what();
    }
    return nullptr;
  };
}

// Fills the environment from the real clock and the user's number locale. The overload below takes
// it as given, so a caller can fix the time or supply another engine.
int renderCommand(const std::vector<std::string>& arguments, std::ostream& out) {
  RenderEnvironment environment;
  environment.now = SystemClock().now();
  environment.numberLocale = userNumberLocale();
  environment.makeEngine = standardRenderEngineMaker();
  return renderCommand(arguments, out, environment);
}

int renderCommand(const std::vector<std::string>& arguments, std::ostream& out, const RenderEnvironment& environment) {
  // Status 2 means the command line was wrong, 1 that a file, the engine or the pictures failed, 0
  // that at least one picture was written.
  auto finish = [&out](int status) {
    out.flush();
    return status;
  };
  auto say = [&out](const std::string& line) { out << line << '\n'; };

  std::vector<std::string> files = positionalFiles(arguments);
  if (files.size() < 2) {
    say(kUsage);
    return finish(2);
  }
  auto outFolder = optionValue("--out", arguments);
  if (!outFolder) {
    say(kNeedsOut);
    return finish(2);
  }

  std::string whyNot;
  auto layout = readRecord<ScreenLayout>(files[0], "a layout", whyNot);
  if (!layout) {
    say(files[0] + " didn’t read as a layout: " + whyNot);
    return finish(1);
  }
  std::vector<ScreenLook> looks;
  for (size_t i = 1; i < files.size(); ++i) {
    auto look = readRecord<ScreenLook>(files[i], "a look", whyNot);
    if (!look) {
      say(files[i] + " didn’t read as a look: " + whyNot);
      return finish(1);
    }
    looks.push_back(std::move(*look));
  }
  std::vector<ScreenInfoUpdate> facts;
  if (auto infoPath = optionValue("--info", arguments)) {
    whyNot.clear();
    auto bytes = readWholeFile(*infoPath, whyNot);
    // A file that exists but is refused (too large, too deeply nested) says why; anything else
    // that does not read as facts gets the one description of what facts look like.
    if (bytes || !fs::is_regular_file(*infoPath)) whyNot.clear();
    // whyNot is empty at this point unless a regular file was refused on reading, so a missing
    // file gets the general description.
    auto read = bytes ? readFacts(*bytes, &whyNot) : std::nullopt;
    if (!read) {
      say(*infoPath + (whyNot.empty() ? std::string(kBadFacts) : " didn’t read as facts: " + whyNot));
      return finish(1);
    }
    facts = std::move(*read);
  }

  // This shortens the fades in the looks themselves, so the engine later receives the adjusted
  // ones.
  const double longest = prepareLooks(looks);
  auto times = parseRenderTime(optionValue("--time", arguments), environment.now, environment.timeZone, longest);
  if (!times) {
    say(kBadTime);
    return finish(2);
  }

  // Declared before the engine and so destroyed after it: on every return below, the engine is
  // gone before the links it reads are removed.
  LinkFolder links;
  RenderEngineSetup setup;
  setup.moment = times->moment;
  if (auto media = optionValue("--media", arguments)) {
    std::error_code error;
    fs::path temporary = fs::temp_directory_path(error);
    if (error) temporary = "/tmp";
    // The fresh UUID keeps runs at the same time out of each other's folders.
    links.set(temporary / ("TarvelDisplay-render-" + newUUIDString()));
    linkMedia(*media, *links.path, out);
    setup.mediaFolder = *links.path;
  } else {
    setup.mediaFolder = appMediaFolder();
  }

  whyNot.clear();
  std::unique_ptr<RenderEngine> engine = environment.makeEngine ? environment.makeEngine(setup, whyNot) : nullptr;
  if (!engine) {
    say("can’t render: " + (whyNot.empty() ? std::string("the display engine couldn’t be made") : whyNot));
    return finish(1);
  }

  engine->applyLayout(*layout);
  // The tempo counts from the looks' start, not from the moment. A --bpm that isn't a plain number
  // sets no tempo, and the run goes on.
  if (auto bpmText = optionValue("--bpm", arguments))
    if (auto bpm = readPlainNumber(*bpmText)) engine->setTempo(ScreenTempo{*bpm, times->start});
  std::vector<std::string> missing;
  // Looks go in as they came on the command line, all with one start, and each answers with the
  // hashes of media it lacks.
  for (const ScreenLook& look : looks) {
    auto lacking = engine->applyLook(look, times->start);
    missing.insert(missing.end(), lacking.begin(), lacking.end());
  }
  for (const ScreenInfoUpdate& update : facts) engine->applyInfo(update);

  // Printed and flushed before rendering, so the line is visible while the frame is still being
  // made.
  say(momentLine(*times, environment));
  out.flush();
  RenderPictures pictures = engine->renderOnce(times->moment);

  std::error_code error;
  // Made absolute so the "wrote" lines show full paths. A folder that can't be created isn't
  // reported here; the writes then fail and the run ends with status 1.
  fs::path folder = fs::absolute(fs::path(*outFolder), error).lexically_normal();
  if (error) folder = *outFolder;
  fs::create_directories(folder, error);

  int written = 0;
  // A picture that is absent, has an unusable id, or can't be encoded or written is left out
  // without a message, and `written` counts the rest.
  auto writePicture = [&](const std::map<std::string, Bitmap>& pictures, const std::string& id,
                          std::string_view prefix) {
    auto found = pictures.find(id);
    if (found == pictures.end()) return;
    // An id becomes a file name only when the file stays inside the folder.
    auto name = pictureFileName(prefix, id);
    if (!name) return;
    auto png = found->second.encodedImage("public.png", 0.8);
    if (!png) return;
    fs::path file = folder / *name;
    if (!writeFile(file, *png)) return;
    say("wrote " + file.string() + " (" + std::to_string(found->second.width) + "×" +
        std::to_string(found->second.height) + ")");
    ++written;
  };
  // Follows the layout's order. The prefix keeps an output and a canvas with the same id apart, as
  // main.png and canvas-main.png.
  for (const ScreenOutput& output : layout->outputs) writePicture(pictures.outputs, output.id, "");
  for (const ScreenCanvas& canvas : layout->canvases) writePicture(pictures.canvases, canvas.id, "canvas-");

  // unique drops only neighbours that are equal, so the hashes are sorted first; media lacking in
  // several looks is then named once. Missing media doesn't change the exit status.
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  for (const std::string& hash : missing) say("! media " + hash + " isn’t here; its layers are left out");

  engine->stop();
  engine.reset();
  return finish(written > 0 ? 0 : 1);
}

}  // namespace tarvel
