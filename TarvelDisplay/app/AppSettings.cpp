/*
 * Works out the settings path from the environment at each call and opens it as an INI file that
 * the caller owns.
 */
#include "app/AppSettings.hpp"

#include <QSettings>
#include <QString>
#include <cstdlib>
#include <string>

namespace tarvel {

QString appSettingsFile() {
  std::string folder;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An unset, empty or relative value falls back to HOME.
  if (config && config[0] == '/') {
    folder = config;
  } else {
    const char* home = std::getenv("HOME");
    folder = std::string(home ? home : "") + "/.config";
  }
  return QString::fromStdString(folder + "/com.quenfold.display/settings.ini");
}

std::unique_ptr<QSettings> appSettings() {
  return std::make_unique<QSettings>(appSettingsFile(), QSettings::IniFormat);
}

}  // namespace tarvel
