// Live text: the templates of text layers filled in every frame from the live facts.
//
// Thread rules: pure functions; safe from any thread.
#pragma once

#include <string>

namespace tarvel {

struct ScreenLiveText {
  // A duration as "m:ss", or "h:mm:ss" from one hour up: whole seconds rounded up, limited to
  // 0...359999 (99:59:59); a value that is not finite counts as 0.
  static std::string formatDuration(double seconds);
};

}  // namespace tarvel
