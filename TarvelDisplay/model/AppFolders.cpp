#include "model/AppFolders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tarvel {

namespace {

// Only absolute paths count: the data-home convention says a relative one is to be ignored.
const char* absoluteEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return nullptr;
  return value;
}

std::filesystem::path homeFolder() {
  if (const char* home = absoluteEnvironment("HOME")) return home;
  // No HOME (a service started without one): the password database still knows the user.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return found->pw_dir;
  return "/";
}

std::filesystem::path dataHome() {
  if (const char* xdg = absoluteEnvironment("XDG_DATA_HOME")) return xdg;
  return homeFolder() / ".local" / "share";
}

}  // namespace

std::filesystem::path appFolder() {
  return dataHome() / "com.quenfold.display";
}

std::filesystem::path appMediaFolder() {
  return appFolder() / "Media";
}

std::filesystem::path appFileURL(std::string_view named) {
  return appFolder() / std::filesystem::path(named);
}

std::filesystem::path pairingFileURL() {
  return appFileURL("pairing.json");
}

std::filesystem::path soundFileURL() {
  return appFileURL("sound.json");
}

}  // namespace tarvel
