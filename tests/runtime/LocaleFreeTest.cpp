// Text that reads the same under any locale: numbers with a full stop, and the loader's verdict on
// a library that isn't there, under a German locale as well as the C one.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "fixtures/GermanLocale.hpp"
#include "runtime/LocaleFree.hpp"
#include "runtime/SharedLibrary.hpp"

namespace tarvel {
namespace {

TEST(LocaleFreeTest, NumbersKeepAFullStopUnderAGermanLocale) {
  fixtures::GermanLocale german;
  if (!german.active()) GTEST_SKIP() << german.why();
  char printed[32];
  std::snprintf(printed, sizeof printed, "%.2f", 29.5);
  ASSERT_STREQ(printed, "29,50") << "the locale isn't German: this test would prove nothing";
  const std::pair<std::pair<double, int>, const char*> cases[] = {
      {{29.5, 2}, "29.50"},     {{59.94005994, 2}, "59.94"},
      {{-0.0005, 3}, "-0.001"}, {{1e20, 1}, "100000000000000000000.0"},
      {{2.5, 0}, "2"},          {{0.125, -1}, "0"},
  };
  for (const auto& [input, text] : cases) EXPECT_EQ(fixedDecimals(input.first, input.second), text) << text;
  {
    CLocaleScope c;
    std::snprintf(printed, sizeof printed, "%.2f", 29.5);
    EXPECT_STREQ(printed, "29.50");
  }
  std::snprintf(printed, sizeof printed, "%.2f", 29.5);
  EXPECT_STREQ(printed, "29,50") << "the scope must give the thread its locale back";
}

// Absent is the library itself not found, in whatever language the loader would have said it; a
// file that is there and isn't a library is a refusal, in the loader's untranslated words.
TEST(LocaleFreeTest, AnAbsentLibraryIsToldFromARefusedOneUnderAnyLocale) {
  const std::string plain =
      (std::filesystem::temp_directory_path() / ("tarvel-not-a-library-" + std::to_string(::getpid()) + ".so"))
          .string();
  std::ofstream(plain) << std::string(128, 'x');  // long enough for the loader to read a header
  for (bool underGerman : {false, true}) {
    SCOPED_TRACE(underGerman ? "German" : "C");
    std::optional<fixtures::GermanLocale> german;
    if (underGerman) {
      german.emplace();
      if (!german->active()) {
        std::filesystem::remove(plain);
        GTEST_SKIP() << german->why();
      }
    }
    SharedLibraryOpening bare = openSharedLibrary("libtarvel-no-such-library.so.1", RTLD_NOW | RTLD_LOCAL);
    EXPECT_EQ(bare.handle, nullptr);
    EXPECT_TRUE(bare.absent) << bare.error;
    EXPECT_EQ(bare.error, "libtarvel-no-such-library.so.1: cannot open shared object file: No such file or directory");
    SharedLibraryOpening path = openSharedLibrary("/nowhere/libtarvel.so", RTLD_NOW | RTLD_LOCAL);
    EXPECT_TRUE(path.absent) << path.error;
    SharedLibraryOpening refused = openSharedLibrary(plain, RTLD_NOW | RTLD_LOCAL);
    EXPECT_EQ(refused.handle, nullptr);
    EXPECT_FALSE(refused.absent);
    EXPECT_EQ(refused.error, plain + ": invalid ELF header");
    SharedLibraryOpening found = openSharedLibrary("libm.so.6", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(found.handle, nullptr) << found.error;
    EXPECT_FALSE(found.absent);
    ::dlclose(found.handle);
  }
  std::filesystem::remove(plain);
}

}  // namespace
}  // namespace tarvel
