/*
 * Checks how the per-user data folder and the paths inside it follow XDG_DATA_HOME and HOME, with
 * the password database as the last resort.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "fixtures/ScopedEnv.hpp"
#include "model/AppFolders.hpp"

namespace tarvel {
namespace {

namespace fs = std::filesystem;
using fixtures::ScopedEnv;

TEST(AppFolders, FollowTheDataHomeAndCreateNothing) {
  fs::path root = fs::temp_directory_path() / ("tarvel-appfolders-" + std::to_string(::getpid()));
  // A folder left under the same process id by an earlier run would fail the last check.
  fs::remove_all(root);
  // A service may run without HOME; the password database still names the user's home.
  fs::path userHome = getpwuid(getuid())->pw_dir;
  // A null dataHome or home means the variable is unset, which is tried apart from the empty
  // string. For the data home both give the same folder.
  struct Case {
    const char* name;
    const char* dataHome;
    const char* home;
    fs::path expected;
  } cases[] = {
      {"data home set", "/data/x", "/home/u", "/data/x/com.quenfold.display"},
      {"data home unset", nullptr, "/home/u", "/home/u/.local/share/com.quenfold.display"},
      {"data home empty", "", "/home/u", "/home/u/.local/share/com.quenfold.display"},
      {"a relative data home is ignored", "rel/dir", "/home/u", "/home/u/.local/share/com.quenfold.display"},
      {"no HOME", nullptr, nullptr, userHome / ".local/share/com.quenfold.display"},
      {"inside a temporary folder", root.c_str(), "/home/u", root / "com.quenfold.display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv dataHome("XDG_DATA_HOME", c.dataHome);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(appFolder(), c.expected);
    EXPECT_EQ(appMediaFolder(), c.expected / "Media");
    EXPECT_EQ(appFileURL("layout.json"), c.expected / "layout.json");
    EXPECT_EQ(pairingFileURL(), c.expected / "pairing.json");
    EXPECT_EQ(soundFileURL(), c.expected / "sound.json");
  }
  // The last case used root itself as the data home, so a path function that made folders would
  // have left it here.
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace tarvel
