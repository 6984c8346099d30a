// Text that reads the same whatever locale the process runs under.
//
// The application's toolkit sets the C library's locale from the environment when it starts, so
// printf-family formatting and strtod write and read decimal commas under a German LC_NUMERIC, and
// the loader's dlerror() speaks the user's language under LC_MESSAGES. Numbers we write (JSON,
// sentences, files, logs) and facts we decide on must not follow either: numbers are written with
// fixedDecimals (std::to_chars), and text a library formats for us that must stay fixed is made
// inside a CLocaleScope.
//
// Thread rules: any thread. A CLocaleScope changes only the calling thread's locale, for its life.
#pragma once

#include <locale.h>

#include <string>

namespace tarvel {

// `value` with exactly `decimals` decimals and a full stop ("29.50"); "nan", "inf" and "-inf" as
// to_chars writes them.
std::string fixedDecimals(double value, int decimals);
// The shortest text that reads back as `value` ("0.05", "1e+300"), with a full stop.
std::string shortestDecimal(double value);

// The calling thread formats, parses and reports errors as in the C locale until the scope ends.
class CLocaleScope {
 public:
  CLocaleScope();
  ~CLocaleScope();
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  locale_t previous_;
};

}  // namespace tarvel
