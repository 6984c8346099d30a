/*
 * Finds the environment's locale name for numbers, turns such names into ICU locales and formats
 * whole numbers in a locale the caller passes.
 */
#include "app/UserLocale.hpp"

#include <unicode/numberformatter.h>

#include <cstdlib>

namespace tarvel {

std::string userNumberLocale() {
  // A variable set to an empty string counts as unset, so the next is tried.
  for (const char* name : {"LC_ALL", "LC_NUMERIC", "LANG"})
    if (const char* value = std::getenv(name); value && *value) return value;
  return "C";
}

icu::Locale numberLocale(const std::string& locale) {
  // The cut name serves only the test below; "de_DE.UTF-8" reaches ICU whole.
  const std::string base = locale.substr(0, locale.find_first_of(".@"));
  if (base == "C" || base == "POSIX") return icu::Locale("en_US_POSIX");
  return icu::Locale::createCanonical(locale.c_str());
}

std::string groupedNumber(int64_t number, const std::string& locale) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString text = icu::number::NumberFormatter::withLocale(numberLocale(locale))
                                      .grouping(UNUM_GROUPING_AUTO)
                                      .formatInt(number, status)
                                      .toString(status);
  // If ICU fails, the plain ungrouped digits are returned.
  if (U_FAILURE(status)) return std::to_string(number);
  std::string out;
  return text.toUTF8String(out);
}

}  // namespace tarvel
