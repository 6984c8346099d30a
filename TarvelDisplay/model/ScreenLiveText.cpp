#include "model/ScreenLiveText.hpp"

#include <cmath>
#include <cstdio>

namespace tarvel {

std::string ScreenLiveText::formatDuration(double seconds) {
  double whole = std::ceil(seconds);
  if (!std::isfinite(whole) || whole < 0) whole = 0;
  if (whole >= 359999) whole = 359999;
  int s = static_cast<int>(whole);
  char text[16];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%d:%02d", s / 60, s % 60);
  return text;
}

}  // namespace tarvel
