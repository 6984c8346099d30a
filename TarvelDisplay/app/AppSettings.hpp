// The application's settings file: the four output and media settings and the output windows'
// remembered frames, in "settings.ini" of the folder "com.quenfold.display" in the user's
// configuration folder ($XDG_CONFIG_HOME, else ~/.config).
//
// Thread rules: main thread (QSettings objects on one file share one cache in the process).
#pragma once

#include <memory>

class QSettings;
class QString;

namespace tarvel {

QString appSettingsFile();
std::unique_ptr<QSettings> appSettings();

}  // namespace tarvel
