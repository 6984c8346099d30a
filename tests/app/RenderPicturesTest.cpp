// The pictures the render mode writes, read back from the PNG files of the real program: canvas
// backgrounds, a crossfade at a given time, a clean feed, a slice fitted onto a portrait output,
// and missing media left out. Canvases are tiny so llvmpipe draws them quickly.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include "app/ProgramRunner.hpp"
#include "media/Sha256.hpp"

namespace tarvel {
namespace {

namespace fs = std::filesystem;
using programtest::runProgram;

// Runs the real program on small JSON files and compares single pixels of the PNG files it writes.
// A test puts its JSON into the fixture's `texts`; render() writes the named files into a
// temporary folder, starts the program with them and returns its status and output; picture() then
// decodes a result for at() and near(). Runs within one test share the output folder, so a later
// run overwrites the pictures of an earlier one, and a picture has to be checked before the next
// render().
struct RGB {
  int r = 0, g = 0, b = 0;
};

// A PNG file as straight R, G, B, A rows.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;

  // Uses libpng's simplified reader in its two steps. The first reads the header and fills in the
  // size, the second decodes the pixels. Returns nullopt when either fails, for instance because
  // the file doesn't exist.
  static std::optional<Picture> read(const fs::path& file) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str())) return std::nullopt;
    // Set after the header is read, since that step fills in the file's own format. It makes
    // libpng convert to four bytes a pixel, and PNG_IMAGE_SIZE below depends on it.
    image.format = PNG_FORMAT_RGBA;
    Picture picture;
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    picture.rgba.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows without padding, from top to bottom, which is the layout at()
    // counts on.
    if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr)) return std::nullopt;
    return picture;
  }
  // There is no range check, so x and y must lie inside the picture. In a picture 8 wide, (3, 2)
  // starts at byte (2 × 8 + 3) × 4 = 76. Alpha is left out of the result.
  RGB at(int x, int y) const {
    const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2]};
  }
};

::testing::AssertionResult near(RGB got, RGB want, int tolerance = 2) {
  if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
      std::abs(got.b - want.b) <= tolerance)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got (" << got.r << ", " << got.g << ", " << got.b << "), want (" << want.r
                                       << ", " << want.g << ", " << want.b << ")";
}

class RenderPicturesTest : public ::testing::Test {
 protected:
  fs::path folder;

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tarvel-render-pictures-XXXXXX").string();
    folder = mkdtemp(pattern.data());
    fs::create_directories(folder / "media");
  }
  void TearDown() override {
    std::error_code error;
    fs::remove_all(folder, error);
  }
  // Returns the full path, ready to be used as a program argument.
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(folder / name) << text;
    return (folder / name).string();
  }
  // Renders with an empty media folder of the test's own, never the application's.
  // `environment` changes the program's environment further (an empty value removes a variable).
  programtest::ProgramRun render(std::vector<std::string> files, std::vector<std::string> more = {},
                                 std::map<std::string, std::string> environment = {}) {
    std::vector<std::string> arguments{"--render"};
    for (auto& f : files) arguments.push_back(write(f, texts.at(f)));
    arguments.insert(arguments.end(), {"--out", (folder / "out").string(), "--media", (folder / "media").string()});
    arguments.insert(arguments.end(), more.begin(), more.end());
    // insert leaves existing keys alone, so a test's own values win over these defaults. The fixed
    // zone and the data folder keep the result independent of the machine's settings.
    environment.insert({{"XDG_DATA_HOME", (folder / "data").string()}, {"TZ", "UTC"}});
    return runProgram(arguments, environment);
  }
  Picture picture(const std::string& name) {
    auto p = Picture::read(folder / "out" / name);
    EXPECT_TRUE(p) << name;
    return p.value_or(Picture{});
  }

  // The JSON by file name. It reaches the disk when render() is called, so it must be filled in
  // before that.
  std::map<std::string, std::string> texts;
};

// `extra` is placed after the media object and inside the layer, so it has to begin with a comma,
// as in the clean feed test.
std::string colorLayer(const std::string& id, const std::string& color, const std::string& extra = "") {
  return R"({"id": ")" + id + R"(", "canvas": "stage", "media": {"kind": "color", "color": )" + color + "}" + extra +
         "}";
}

constexpr const char* kRed = R"({"r": 1, "g": 0, "b": 0, "a": 1})";
constexpr const char* kBlue = R"({"r": 0, "g": 0, "b": 1, "a": 1})";
constexpr const char* kGreen = R"({"r": 0, "g": 1, "b": 0, "a": 1})";
constexpr const char* kWhite = R"({"r": 1, "g": 1, "b": 1, "a": 1})";

TEST_F(RenderPicturesTest, CanvasBackgroundIsLaidOverBlackAndEveryPictureIsWritten) {
  // The canvas "side" isn't used by any output, yet it gets its own file. The four lines are the
  // moment, one output and two canvases in the order of the layout.
  texts["layout.json"] = R"({"canvases": [
      {"id": "stage", "size": {"width": 8, "height": 4}, "background": {"r": 1, "g": 0, "b": 0, "a": 0.5}},
      {"id": "side", "size": {"width": 4, "height": 4}, "background": {"r": 0, "g": 0.5, "b": 1, "a": 1}}],
    "outputs": [{"id": "main", "size": {"width": 8, "height": 4}, "slices": [{"canvas": "stage"}]}]})";
  texts["look.json"] = R"({"source": "content", "layers": []})";
  auto run = render({"layout.json", "look.json"}, {"--time", "0"});
  ASSERT_EQ(run.status, 0) << run.out;
  auto lines = run.lines();
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_EQ(lines[0].rfind("at ", 0), 0u);
  EXPECT_NE(lines[0].find(" (live text’s clock), 0 s after the looks start"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "wrote " + (folder / "out" / "main.png").string() + " (8×4)");
  EXPECT_EQ(lines[2], "wrote " + (folder / "out" / "canvas-stage.png").string() + " (8×4)");
  EXPECT_EQ(lines[3], "wrote " + (folder / "out" / "canvas-side.png").string() + " (4×4)");
  // Red at alpha 0.5 over black gives 0.5 × 255, about 128. The output shows the same value as the
  // canvas, so the background isn't blended a second time on the way.
  EXPECT_TRUE(near(picture("main.png").at(3, 2), {128, 0, 0}));
  EXPECT_TRUE(near(picture("canvas-stage.png").at(0, 0), {128, 0, 0}));
  EXPECT_TRUE(near(picture("canvas-side.png").at(3, 3), {0, 128, 255}));
}

// The program takes the number style of the moment line's seconds from the environment as the C
// library would pick the numeric locale: LC_ALL, else LC_NUMERIC, else LANG.
TEST_F(RenderPicturesTest, TheMomentLineTakesTheNumberStyleTheEnvironmentChooses) {
  texts["layout.json"] = R"({"canvases": [{"id": "stage", "size": {"width": 2, "height": 2}}],
    "outputs": [{"id": "main", "size": {"width": 2, "height": 2}, "slices": [{"canvas": "stage"}]}]})";
  texts["look.json"] = R"({"source": "content", "layers": []})";
  struct Case {
    std::map<std::string, std::string> environment;
    const char* seconds;
  };
  // An empty value removes the variable, which keeps a setting inherited from the machine out of
  // the result; an inherited LC_ALL would outweigh the other two. In the second case LC_ALL is
  // English and wins over two German values.
  const Case cases[] = {
      {{{"LC_ALL", ""}, {"LC_NUMERIC", "de_DE.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "2,5"},
      {{{"LC_ALL", "en_US.UTF-8"}, {"LC_NUMERIC", "de_DE.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, "2.5"},
      {{{"LC_ALL", ""}, {"LC_NUMERIC", ""}, {"LANG", "de_DE.UTF-8"}}, "2,5"},
      {{{"LC_ALL", ""}, {"LC_NUMERIC", ""}, {"LANG", ""}}, "2.5"},
      // The C library's own number locale beside a German language, which ICU would fall back to.
      {{{"LC_ALL", ""}, {"LC_NUMERIC", "C"}, {"LANG", "de_DE.UTF-8"}}, "2.5"},
      {{{"LC_ALL", ""}, {"LC_NUMERIC", "C.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, "2.5"},
      {{{"LC_ALL", ""}, {"LC_NUMERIC", "POSIX"}, {"LANG", "de_DE.UTF-8"}}, "2.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    auto run = render({"layout.json", "look.json"}, {"--time", "2.5"}, c.environment);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find(std::string(", ") + c.seconds + " s after the looks start\n"), std::string::npos) << run.out;
  }
}

TEST_F(RenderPicturesTest, ASecondLookOfASourceFadesFromTheFirstStartingWithTheLooks) {
  texts["layout.json"] = R"({"canvases": [{"id": "stage", "size": {"width": 4, "height": 4}}],
    "outputs": [{"id": "main", "size": {"width": 4, "height": 4}, "slices": [{"canvas": "stage"}]}]})";
  // The first look's own fade is ignored: it shows at once.
  texts["red.json"] = R"({"source": "content", "fade": 9, "layers": [)" + colorLayer("red", kRed) + "]}";
  // Blue is the second look of the same source, so its fade of 2 s counts and sets the default
  // moment. Red's 9 s affects neither the picture nor the default, or the last case would print 9.
  texts["blue.json"] = R"({"source": "content", "fade": 2, "layers": [)" + colorLayer("blue", kBlue) + "]}";
  struct Case {
    std::vector<std::string> time;
    RGB expected;
    const char* seconds;
  };
  // Halfway through, each colour contributes half, which gives 128 red and 128 blue. The last case
  // passes no "--time" at all.
  const Case cases[] = {
      {{"--time", "0"}, {255, 0, 0}, "0"},
      {{"--time", "1"}, {128, 0, 128}, "1"},  // halfway, and the easing is symmetric there
      {{}, {0, 0, 255}, "2"},                 // by default: once the fade is done
  };
  for (const Case& c : cases) {
    auto run = render({"layout.json", "red.json", "blue.json"}, c.time);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find(std::string(", ") + c.seconds + " s after the looks start\n"), std::string::npos) << run.out;
    EXPECT_TRUE(near(picture("main.png").at(1, 1), c.expected)) << c.seconds;
  }
}

TEST_F(RenderPicturesTest, ACleanFeedLeavesOutWordsThatTheProgramFeedShows) {
  // Both outputs show the same slice of the same canvas and differ just in the feed. The caption
  // covers rows 4 to 7, so row 1 lies outside it and row 6 inside.
  texts["layout.json"] = R"({"canvases": [{"id": "stage", "size": {"width": 8, "height": 8},
      "areas": [{"id": "caption", "rect": {"x": 0, "y": 4, "width": 8, "height": 4}}]}],
    "outputs": [
      {"id": "program", "size": {"width": 8, "height": 8}, "slices": [{"canvas": "stage"}]},
      {"id": "clean", "size": {"width": 8, "height": 8}, "slices": [{"canvas": "stage"}],
       "feed": {"leaveOut": ["words"]}}]})";
  texts["look.json"] = R"({"source": "content", "layers": [)" + colorLayer("ground", kGreen) + ", " +
                       colorLayer("caption", kWhite, R"(, "area": "caption", "role": "words")") + "]}";
  auto run = render({"layout.json", "look.json"}, {"--time", "0"});
  ASSERT_EQ(run.status, 0) << run.out;
  Picture program = picture("program.png");
  Picture clean = picture("clean.png");
  EXPECT_TRUE(near(program.at(4, 1), {0, 255, 0}));
  EXPECT_TRUE(near(program.at(4, 6), {255, 255, 255}));
  EXPECT_TRUE(near(clean.at(4, 1), {0, 255, 0}));
  // With the white caption left out, the green layer beneath it shows. A feed that merely painted
  // over the area would give another colour here.
  EXPECT_TRUE(near(clean.at(4, 6), {0, 255, 0}));
  // The canvas itself keeps everything.
  EXPECT_TRUE(near(picture("canvas-stage.png").at(4, 6), {255, 255, 255}));
}

TEST_F(RenderPicturesTest, AWideSliceFitsAPortraitOutputBetweenBlackBands) {
  // The scale is 18 / 32 = 0.5625, so the height becomes 18 × 0.5625 = 10.125 and each band (32 −
  // 10.125) / 2, about 10.94.
  texts["layout.json"] = R"({"canvases": [{"id": "stage", "size": {"width": 32, "height": 18}}],
    "outputs": [{"id": "portrait", "size": {"width": 18, "height": 32}, "slices": [{"canvas": "stage", "fit": "fit"}]}]})";
  texts["look.json"] = R"({"source": "content", "layers": [)" + colorLayer("red", kRed) + "]}";
  auto run = render({"layout.json", "look.json"}, {"--time", "0"});
  ASSERT_EQ(run.status, 0) << run.out;
  Picture portrait = picture("portrait.png");
  ASSERT_EQ(portrait.width, 18);
  ASSERT_EQ(portrait.height, 32);
  // 32 × 18 fitted into 18 wide is 18 × 10.125, centred: rows 11 to 20 are red.
  EXPECT_TRUE(near(portrait.at(9, 16), {255, 0, 0}));
  // Column 0 shows that the picture reaches the side edge. The rows tested keep clear of 10 and
  // 21, which the picture covers only in part and which may have mixed colours.
  EXPECT_TRUE(near(portrait.at(0, 12), {255, 0, 0}));
  EXPECT_TRUE(near(portrait.at(9, 2), {0, 0, 0}));
  EXPECT_TRUE(near(portrait.at(9, 29), {0, 0, 0}));
}

TEST_F(RenderPicturesTest, MissingMediaIsReportedOnceAndItsLayersAreLeftOut) {
  // 64 characters is the length of a SHA-256 hash in hexadecimal, so these are well-formed names
  // of media that the empty folder doesn't hold.
  const std::string missing(64, 'a');
  const std::string other(64, 'b');
  texts["layout.json"] = R"({"canvases": [{"id": "stage", "size": {"width": 4, "height": 4},
      "background": {"r": 0, "g": 0, "b": 1, "a": 1}}],
    "outputs": [{"id": "main", "size": {"width": 4, "height": 4}, "slices": [{"canvas": "stage"}]}]})";
  auto image = [](const std::string& id, const std::string& hash) {
    return R"({"id": ")" + id + R"(", "canvas": "stage", "media": {"kind": "image", "asset": ")" + hash + R"("}})";
  };
  texts["lights.json"] = R"({"source": "lights", "layers": [)" + image("still", missing) + "]}";
  // The hash of the "lights" look is used again here, after a second one. That gives three layers
  // but two reports.
  texts["content.json"] =
      R"({"source": "content", "layers": [)" + image("a", other) + ", " + image("b", missing) + "]}";
  auto run = render({"layout.json", "lights.json", "content.json"}, {"--time", "0"});
  ASSERT_EQ(run.status, 0) << run.out;
  auto lines = run.lines();
  // One line for the moment, two for the pictures written and two for the missing media. The
  // status stays 0, since pictures were written.
  ASSERT_EQ(lines.size(), 5u) << run.out;
  EXPECT_EQ(lines[3], "! media " + missing + " isn’t here; its layers are left out");
  EXPECT_EQ(lines[4], "! media " + other + " isn’t here; its layers are left out");
  // Blue is the canvas background, so the layers without media left nothing over it, neither black
  // nor a placeholder.
  EXPECT_TRUE(near(picture("main.png").at(2, 2), {0, 0, 255}));
}

TEST_F(RenderPicturesTest, APictureInTheMediaFolderIsFoundByItsHashWhateverItsName) {
  // A 2 × 2 opaque orange picture called "poster.PNG".
  const uint8_t orange[16] = {255, 128, 0, 255, 255, 128, 0, 255, 255, 128, 0, 255, 255, 128, 0, 255};
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 2;
  image.height = 2;
  image.format = PNG_FORMAT_RGBA;
  // Opaque pixels of one colour keep the expected value simple: scaling 2 × 2 up to 8 × 8 can't
  // mix in any other colour.
  ASSERT_TRUE(png_image_write_to_file(&image, (folder / "media" / "poster.PNG").c_str(), 0, orange, 0, nullptr));
  std::ifstream in(folder / "media" / "poster.PNG", std::ios::binary);
  // The hash is taken over the bytes of the file and not over the pixels, so the file has to be
  // read back after libpng has encoded it. The extra parentheses keep this from being parsed as a
  // function declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string hash = sha256Hex(Sha256::of(bytes));

  texts["layout.json"] = R"({"canvases": [{"id": "stage", "size": {"width": 8, "height": 8}}],
    "outputs": [{"id": "main", "size": {"width": 8, "height": 8}, "slices": [{"canvas": "stage"}]}]})";
  texts["look.json"] = R"({"source": "content", "layers": [{"id": "poster", "canvas": "stage", "fit": "stretch",
      "media": {"kind": "image", "asset": ")" +
                       hash + R"("}}]})";
  auto run = render({"layout.json", "look.json"}, {"--time", "0"});
  ASSERT_EQ(run.status, 0) << run.out;
  ASSERT_FALSE(run.lines().empty());
  // The media line comes first, even before the moment line, because the links are made before
  // anything is rendered.
  EXPECT_EQ(run.lines()[0], "media poster.PNG = " + hash);
  EXPECT_EQ(run.out.find("! media"), std::string::npos) << run.out;
  EXPECT_TRUE(near(picture("main.png").at(4, 4), {255, 128, 0}));
}

TEST_F(RenderPicturesTest, FactsFromTheInfoFileFillLiveText) {
  // Without any outputs the canvas picture alone is written, and that is enough for a status of 0.
  texts["layout.json"] = R"({"canvases": [{"id": "stage", "size": {"width": 64, "height": 32}}], "outputs": []})";
  texts["look.json"] = R"({"source": "content", "layers": [{"id": "song", "canvas": "stage", "media": {"kind": "text",
      "text": {"lines": ["{song}"], "live": true, "size": 24, "padding": 2, "shadow": false}}}]})";
  // Reads the file anew at each call, so it counts the pixels of the latest run. Text on the black
  // canvas shows up as pixels with more than half red.
  auto litPixels = [this] {
    Picture canvas = picture("canvas-stage.png");
    int lit = 0;
    for (int y = 0; y < canvas.height; ++y)
      for (int x = 0; x < canvas.width; ++x) lit += canvas.at(x, y).r > 128;
    return lit;
  };
  auto without = render({"layout.json", "look.json"}, {"--time", "0"});
  ASSERT_EQ(without.status, 0) << without.out;
  EXPECT_EQ(litPixels(), 0);  // no fact: the template is empty

  // Written directly and not through `texts`, because render() would pass it on as a look and not
  // as the facts file.
  write("facts.json", R"({"song": "Intro"})");
  auto with = render({"layout.json", "look.json"}, {"--time", "0", "--info", (folder / "facts.json").string()});
  ASSERT_EQ(with.status, 0) << with.out;
  // A low bound instead of an exact count, as the number of lit pixels depends on the font that
  // draws the word.
  EXPECT_GT(litPixels(), 20);
}

// An empty layout is valid input: the program still prints the moment, and the status of 1 comes
// from having written no picture.
TEST_F(RenderPicturesTest, NoOutputsAndNoCanvasesWritesNothingAndEndsWithOne) {
  texts["layout.json"] = R"({"canvases": [], "outputs": []})";
  texts["look.json"] = R"({"source": "content", "layers": []})";
  auto run = render({"layout.json", "look.json"});
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.lines().size(), 1u) << run.out;
  EXPECT_EQ(run.lines()[0].rfind("at ", 0), 0u);
}

}  // namespace
}  // namespace tarvel
