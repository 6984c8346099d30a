#include "runtime/LocaleFree.hpp"

#include <charconv>

namespace tarvel {

namespace {

// Made once and never freed: scopes on any thread may use it until the process ends.
locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

std::string fixedDecimals(double value, int decimals) {
  char text[400];  // the longest double in fixed notation (about 310 digits) and its decimals
  if (decimals < 0) decimals = 0;
  if (decimals > 60) decimals = 60;
  auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  return error == std::errc() ? std::string(text, end) : std::string("0");
}

std::string shortestDecimal(double value) {
  char text[32];  // the shortest form of any double fits in 24
  auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return error == std::errc() ? std::string(text, end) : std::string("0");
}

CLocaleScope::CLocaleScope() {
  locale_t c = cLocale();
  // Without a C locale object (out of memory at the first use) the thread keeps its locale.
  previous_ = c ? uselocale(c) : static_cast<locale_t>(0);
}

CLocaleScope::~CLocaleScope() {
  if (previous_) uselocale(previous_);
}

}  // namespace tarvel
