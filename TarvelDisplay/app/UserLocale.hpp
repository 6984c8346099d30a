// Numbers as the user reads them: the locale the environment names for numbers, and ICU's
// formatting in it. ICU formats, so the process's C numeric locale, which other code reads and
// writes numbers by, stays as it is.
//
// Thread rules: pure functions; safe from any thread.
#pragma once

#include <unicode/locid.h>

#include <cstdint>
#include <string>

namespace tarvel {

// The locale the user chose for numbers, as the C library would take it from the environment
// (LC_ALL, else LC_NUMERIC, else LANG), without setting the process's locale; "C" when none is set.
std::string userNumberLocale();
// ICU's locale for a POSIX locale name. The C library's own locale, under either of its names and
// with or without a codeset or modifier ("C.UTF-8", "POSIX"), is en_US_POSIX: ICU knows neither
// name and would fall back to its default locale, which it takes from LANG.
icu::Locale numberLocale(const std::string& locale);
// A whole number with its digits grouped as `locale` (a POSIX locale name) groups them:
// "87,922,688" in en_US, "87.922.688" in de_DE.
std::string groupedNumber(int64_t number, const std::string& locale);

}  // namespace tarvel
