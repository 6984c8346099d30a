/*
 * Turns hard-coded sample data into PNG files, partly by grabbing Qt widgets and partly by drawing
 * engine frames. snapshotCommand makes sure a Qt application exists and settles the target folder,
 * then runs the sound cards, snapshotOutputs and the message card in that order. Within
 * snapshotOutputs the layout goes to the engine first, the test movies are stored next because
 * their hashes name the assets in the looks, and then one engine draws scene after scene.
 * Temporary folders are tied to local objects, so the order in which those are declared decides
 * what is cleaned up last.
 */
#include "app/SnapshotMode.hpp"

#include <QApplication>
#include <QImage>
#include <QPalette>
#include <QVBoxLayout>
#include <QWidget>
#include <clocale>
#include <cstdlib>
#include <fstream>
#include <ostream>

#include "app/AppLogging.hpp"
#include "app/RenderMode.hpp"
#include "app/StatusCards.hpp"
#include "app/TarvelDisplayApp.hpp"
#include "app/TestMovie.hpp"
#include "engine/DisplayEngine.hpp"
#include "media/MediaStore.hpp"
#include "media/Sha256.hpp"
#include "model/ScreenMessage.hpp"
#include "render/GPU.hpp"

namespace tarvel {

namespace fs = std::filesystem;

namespace {

// Writes `bytes` to `file` and announces it; a failed write says nothing.
void writeAnnounced(const fs::path& file, const std::vector<uint8_t>& bytes, std::ostream& out) {
  {
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    if (!stream) return;
    stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so a full disk shows in the stream's state before
    // the file is announced as written.
    stream.close();
    if (!stream) return;
  }
  out << "wrote " << file.string() << '\n';
  out.flush();
}

// The temporary folder removed at the end of the run, whatever happened.
struct TemporaryFolder {
  fs::path path;
  // The error_code overload keeps a failed removal from throwing out of a destructor. An empty
  // path means no folder was made and nothing is removed.
  ~TemporaryFolder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

// A new "TarvelDisplay-snapshot-<UUID>" folder in the temporary folder, for this user only.
fs::path temporaryFolder() {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) base = "/tmp";
  fs::path folder = base / ("TarvelDisplay-snapshot-" + newUUIDString());
  fs::create_directories(folder, error);
  // Replacing the permissions leaves exactly read, write and search for the owner (0700), whatever
  // the umask had allowed others.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
  return folder;
}

std::optional<std::string> readWhole(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  if (stream.bad()) return std::nullopt;
  return bytes;
}

// Each area starts at the top and is 768 high, the full height of the wall, so callers give just
// the horizontal place.
ScreenArea area(std::string id, std::string name, double x, double width, ScreenArea::Content content,
                std::vector<std::string> uses = {}) {
  ScreenArea a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.rect = {x, 0, width, 768};
  a.content = content;
  a.fit = ScreenFit::fit;
  a.uses = std::move(uses);
  return a;
}

// The lights look under every scene: one gradient layer over the whole wall. `idleBlack` adds an
// idle entry for the output "clean-feed"; that entry is the only difference between the scenes
// "words" and "between-videos-black".
ScreenLook worship(bool idleBlack) {
  ScreenLayer layer;
  layer.id = "lights:wall";
  layer.canvas = "wall";
  layer.fit = ScreenFit::fill;
  layer.media.kind = ScreenMedia::Kind::gradient;
  layer.media.colors = std::vector<ScreenColor>{{0.1, 0.15, 0.6, 1}, {0.45, 0.1, 0.55, 1}};
  layer.media.angle = 0;
  ScreenLook look;
  look.source = ScreenSource::lights;
  look.name = "Worship";
  look.layers = {layer};
  if (idleBlack) look.idle = std::map<std::string, ScreenIdle>{{"clean-feed", ScreenIdle::black}};
  return look;
}

// The content look of the scenes without a movie: two lines of text in the area "main". Its area
// and canvas ids must match those in snapshotLayout().
ScreenLook morningLight() {
  ScreenText text;
  text.lines = {"Morning has come", "and the fields are new"};
  text.size = 96;
  text.weight = 600;
  text.color = {1, 1, 1, 1};
  text.align = ScreenText::Align::center;
  text.vertical = ScreenText::Vertical::middle;
  text.padding = 40;
  text.shadow = true;
  text.lineHeight = 1.2;
  text.wrap = false;
  text.shrinkToFit = true;
  text.live = false;
  ScreenLayer layer;
  layer.id = "content.words.wall.main";
  layer.canvas = "wall";
  layer.area = "main";
  layer.fit = ScreenFit::fill;
  layer.media = ScreenMedia::textMedia(text);
  ScreenLook look;
  look.source = ScreenSource::content;
  look.name = "Morning Light";
  look.layers = {layer};
  return look;
}

// Renders one frame and writes the two outputs' pictures.
void writeScene(DisplayEngine& engine, const std::string& scene, const fs::path& folder, std::ostream& out) {
  // Both looks were applied at 0, so this draws the moment half a second later.
  RenderedFrame frame = engine.renderOnce(0.5);
  for (const char* output : {"wall", "clean-feed"}) {
    // An output without a picture, or one that does not encode, is passed over and the other is
    // still written. A written name reads like "output-words-clean-feed.png".
    auto found = frame.outputs.find(output);
    if (found == frame.outputs.end()) continue;
    auto png = found->second.encodedImage("public.png", 0.8);
    if (!png) continue;
    writeAnnounced(folder / ("output-" + scene + "-" + output + ".png"), *png, out);
  }
}

}  // namespace

ScreenLayout snapshotLayout() {
  ScreenCanvas wall;
  wall.id = "wall";
  wall.name = "Video wall";
  wall.size = {2304, 768};
  wall.backdrop = true;
  wall.background = {0, 0, 0, 1};
  using Content = ScreenArea::Content;
  // Columns are numbered outwards from the main area, so the left ones count down: column 3 starts
  // at 0, 2 at 128 and 1 at 256, ending at 384 where "main" begins.
  for (int column = 3; column >= 1; --column)
    wall.areas.push_back(area("left-column-" + std::to_string(column), "Left " + std::to_string(column),
                              (3 - column) * 128.0, 128, Content::excluded));
  wall.areas.push_back(area("main", "Main screen", 384, 1536, Content::allowed, {"lyrics", "photos"}));
  // "main" ends at 384 + 1536 = 1920. The right columns start there, at 2048 and at 2176, and the
  // last ends at 2304, the wall's width. A changed column width has to be carried through all
  // these numbers.
  for (int column = 1; column <= 3; ++column)
    wall.areas.push_back(area("right-column-" + std::to_string(column), "Right " + std::to_string(column),
                              1920 + (column - 1) * 128.0, 128, Content::excluded));

  // Both outputs preview the whole wall.
  auto output = [](std::string id, std::string name, int64_t width, int64_t height, double rate, ScreenFit fit) {
    ScreenOutput o;
    o.id = std::move(id);
    o.name = std::move(name);
    o.device = {ScreenDevice::Kind::preview, std::nullopt, std::nullopt};
    o.size = {width, height};
    o.frameRate = rate;
    o.slices = {ScreenSlice{"wall", std::nullopt, std::nullopt, fit}};
    o.enabled = true;
    return o;
  };
  // This output has the wall's own size, so its picture needs no scaling.
  ScreenOutput wallOutput = output("wall", "Wall", 2304, 768, 60, ScreenFit::none);
  // The wall is 3:1 and this output 16:9: fitted to the full width of 1920 it is 640 high, which
  // leaves 440 of the 1080 rows uncovered.
  ScreenOutput cleanFeed = output("clean-feed", "Clean feed", 1920, 1080, 30, ScreenFit::fit);
  cleanFeed.feed = ScreenFeed{{ScreenPart::words}, true, ScreenFit::fit};

  ScreenLayout layout;
  layout.version = 1;
  layout.revision = 1;
  layout.canvases = {wall};
  layout.outputs = {wallOutput, cleanFeed};
  return layout;
}

ScreenLook snapshotVideoLook(const std::string& asset, bool blurred) {
  ScreenMedia movie;
  movie.kind = ScreenMedia::Kind::video;
  movie.asset = asset;
  movie.playback = ScreenMedia::Playback::holdLast;
  // The play id takes the first six characters of the asset, so "3fa9c2d1" gives
  // "snapshot-3fa9c2". A shorter asset is taken whole, since substr(0, 6) does not throw on it.
  movie.play = ScreenVideoPlay{"snapshot-" + asset.substr(0, 6), false, std::nullopt};

  ScreenLayer surround;
  surround.id = "content.surround.wall";
  surround.canvas = "wall";
  surround.role = ScreenLayer::Role::surround;
  // Filling the wall with a 640 by 360 movie scales it to 2304 by 1296, of which 768 rows fit.
  surround.fit = ScreenFit::fill;
  // The blurred surround uses the same media as the video layer, with the same asset and play id,
  // so both layers refer to one playback and not to two.
  if (blurred) {
    surround.media = movie;
    surround.effects = {ScreenEffect{ScreenEffect::Kind::blur, 48, std::nullopt, std::nullopt},
                        ScreenEffect{ScreenEffect::Kind::brightness, -0.35, std::nullopt, std::nullopt}};
  } else {
    surround.media = ScreenMedia::solidColor(0, 0, 0, 1);
  }
  ScreenLayer video;
  video.id = "content.video.wall.main";
  video.canvas = "wall";
  video.area = "main";
  video.role = ScreenLayer::Role::video;
  // In the 1536 by 768 main area the wide movie is limited by height and comes out about 1365 by
  // 768; the tall one, 360 by 640, becomes 432 by 768. The rest of the area is left to the
  // surround.
  video.fit = ScreenFit::fit;
  video.media = movie;

  ScreenLook look;
  look.source = ScreenSource::content;
  look.name = "Video";
  look.layers = {surround, video};
  return look;
}

// Sample state for the sound card's video rows. Position, duration and play id are fixed, so two
// states differ just in phase, audibility and the reason for silence.
ScreenVideoState snapshotVideoState(ScreenVideoState::Phase phase, bool audible, std::optional<std::string> silent) {
  ScreenVideoState state;
  state.play = "a";
  state.source = ScreenSource::content;
  state.asset = "";
  state.phase = phase;
  state.position = 42;
  state.duration = 130;
  state.audible = audible;
  state.silent = std::move(silent);
  return state;
}

SnapshotEngineMaker standardSnapshotEngineMaker() {
  return [](const fs::path& mediaFolder) -> std::shared_ptr<DisplayEngine> {
    try {
      auto gpu = std::make_shared<GPU>(GPUDevice{GPUDevice::Platform::surfaceless, {}});
      // The engine's clock stands at 0, the same time at which snapshotOutputs applies the looks.
      return DisplayEngine::make(offscreenEngineOptions(mediaFolder, 0), std::move(gpu));
    } catch (const std::exception&) {
      // A GPU or engine that throws becomes a null result, which snapshotOutputs takes as the sign
      // to draw nothing.
      return nullptr;
    }
  };
}

// Adding the card to the layout makes `root` its parent, and `root` lives on the stack. The card
// must therefore come from `new`, and the caller must not touch it after this call.
void cardSnapshot(QWidget* card, const fs::path& file, std::ostream& out) {
  QWidget root;
  QPalette palette = root.palette();
  palette.setColor(QPalette::Window, Palette::window);
  root.setPalette(palette);
  root.setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(&root);
  layout->setContentsMargins(18, 18, 18, 18);
  layout->addWidget(card);
  // The width is fixed before the height is asked for, because wrapped labels need more or fewer
  // lines depending on it.
  root.setFixedWidth(720);
  layout->activate();
  int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(720) : root.sizeHint().height();
  root.setFixedHeight(height);
  root.show();
  // Nested layouts settle over a few rounds of posted layout requests.
  for (int round = 0; round < 4; ++round) QCoreApplication::processEvents();
  // The grabbed pixmap's format depends on the platform; converting it gives the PNG writer the
  // same one each time.
  QImage image = root.grab().toImage().convertToFormat(QImage::Format_ARGB32);
  root.hide();
  if (image.isNull()) return;
  std::string path = file.string();
  if (image.save(QString::fromStdString(path), "PNG")) {
    out << "wrote " << path << '\n';
    out.flush();
  }
}

void snapshotOutputs(const fs::path& folder, std::ostream& out, const SnapshotEngineMaker& makeEngine) {
  TemporaryFolder temporary;
  temporary.path = temporaryFolder();

  // An empty maker counts as an engine that could not be made.
  std::shared_ptr<DisplayEngine> engine = makeEngine ? makeEngine(temporary.path / "Media") : nullptr;
  if (!engine) return;
  // Declared after `temporary`, so it is destroyed first: the engine stops, on every way out,
  // before the folder with its media is removed.
  struct Stop {
    std::shared_ptr<DisplayEngine> engine;
    ~Stop() { engine->stop(); }
  } stop{engine};

  engine->applyLayout(snapshotLayout());
  std::map<std::string, std::string> hashes;
  for (auto [name, width, height, hue] : {std::tuple{"wide", 640, 360, 0.04}, std::tuple{"tall", 360, 640, 0.55}}) {
    fs::path movie = temporary.path / (std::string(name) + ".mp4");
    // A result that tests true ends the function here, before any scene is drawn, including those
    // that use no movie.
    if (writeTestMovie(movie, width, height, hue)) return;
    auto bytes = readWhole(movie);
    if (!bytes) return;
    std::string hash = sha256Hex(Sha256::of(*bytes));
    // The hash is kept before the upload is tried, so the looks name the asset even when storing
    // it fails.
    hashes[name] = hash;
    try {
      auto upload = engine->store().beginUpload(hash, std::string("video/mp4"));
      upload->write(*bytes);
      upload->finish();
    } catch (const std::exception&) {
      // The video layers then have no file; the pictures are rendered anyway.
    }
  }

  struct Scene {
    const char* name;
    ScreenLook lights;
    ScreenLook content;
  };
  // Built after the movie loop because the looks copy the hashes. Looking up a name the loop did
  // not fill would insert an empty string instead of failing.
  const Scene scenes[] = {
      {"words", worship(false), morningLight()},
      {"video-black", worship(false), snapshotVideoLook(hashes["wide"], false)},
      {"video-blurred", worship(false), snapshotVideoLook(hashes["wide"], true)},
      {"video-vertical", worship(false), snapshotVideoLook(hashes["tall"], true)},
      {"between-videos-black", worship(true), morningLight()},
  };
  for (const Scene& scene : scenes) {
    // The lights and content looks are both replaced for each scene, while the layout and the
    // stored movies carry over from one scene to the next.
    engine->applyLook(scene.lights, 0);
    engine->applyLook(scene.content, 0);
    writeScene(*engine, scene.name, folder, out);
  }
}

int snapshotCommand(const std::string& folder, std::ostream& out) {
  return snapshotCommand(folder, out, standardSnapshotEngineMaker());
}

int snapshotCommand(const std::string& folderText, std::ostream& out, const SnapshotEngineMaker& makeEngine) {
  // Without a session's runtime folder Qt would make one in the temporary folder and leave it
  // there; this run's own one goes at the end.
  TemporaryFolder runtime;
  // `runtime` is declared before `application`, so the application is gone before its runtime
  // folder is removed. The variable has to be set before Qt starts; if an application already
  // exists, it is left as it is.
  if (const char* given = std::getenv("XDG_RUNTIME_DIR"); (!given || !*given) && !QCoreApplication::instance()) {
    runtime.path = temporaryFolder();
    if (!runtime.path.empty()) setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
  }
  // No display is needed or used, and Qt's own messages go to the log, not to standard output.
  std::unique_ptr<QApplication> application;
  if (!QCoreApplication::instance()) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    routeLibraryMessagesToLog();
    // QApplication keeps references to argc and argv for as long as it lives, so they are static
    // and not locals of this block.
    static int argc = 3;
    static char arg0[] = "tarvel-display", arg1[] = "-platform", arg2[] = "offscreen";
    static char* argv[] = {arg0, arg1, arg2, nullptr};
    application = std::make_unique<QApplication>(argc, argv);
    // This has to follow the constructor, because QApplication sets the locale from the
    // environment on Unix.
    std::setlocale(LC_NUMERIC, "C");  // as in the application: libraries' numbers keep a full stop
    useDarkScheme(*application);
  }

  std::error_code error;
  fs::path folder = fs::absolute(fs::path(folderText), error);
  if (error) folder = folderText;
  folder = folder.lexically_normal();
  // A trailing slash leaves an empty file name after normalising: "/tmp/pics/" becomes
  // "/tmp/pics". The root "/" is its own parent and stays unchanged.
  if (folder.has_filename() == false && folder.has_parent_path()) folder = folder.parent_path();
  fs::create_directories(folder, error);

  const std::vector<DisplaySoundOutput> listA{{"1", "WING USB", false}, {"2", "Mac mini Speakers", true}};
  // The second list holds just the other output, so the chosen one is absent from it as the
  // "missing" scene needs.
  const std::vector<DisplaySoundOutput> listB{listA[1]};
  const std::string missing = "\u201cWING USB\u201d isn\u2019t on Tarvel Display\u2019s computer now.";
  struct SoundScene {
    const char* file;
    DisplaySound sound;
    std::vector<ScreenVideoState> videos;
  };
  using Phase = ScreenVideoState::Phase;
  const SoundScene sounds[] = {
      {"sound-playing.png",
       {DisplaySound::State::ready, std::string("WING USB"), std::nullopt, -6, 85, listA},
       {snapshotVideoState(Phase::playing, true, std::nullopt)}},
      {"sound-missing.png",
       {DisplaySound::State::missing, std::string("WING USB"), missing, 0, 85, listB},
       {snapshotVideoState(Phase::playing, false, missing)}},
      {"sound-none-chosen.png",
       {DisplaySound::State::ready, std::nullopt,
        std::string("No output is chosen, so sound goes through whatever this computer plays through (Mac mini "
                    "Speakers now)."),
        0, 0, listA},
       {}},
  };
  for (const SoundScene& scene : sounds) {
    // The callback does nothing, since no user moves the controls here. A new card is made for
    // each scene because cardSnapshot destroys the one it is given.
    auto* card = new SoundCard([](const DisplaySoundChange&) {});
    card->set(scene.sound, scene.videos);
    cardSnapshot(card, folder / scene.file, out);
  }

  snapshotOutputs(folder, out, makeEngine);

  ScreenMessage message{"m",        "Wrap up after this chorus",       "Quenfold on Booth Mac",
                        1795362120, ScreenMessage::Clears::atNextItem, std::nullopt};
  ScreenMessageState placement;
  placement.shownOn = {"Stage"};
  placement.notShownOn = {"Confidence monitor"};
  auto* card = new MessageCard([] {});
  // The note comes from the same placement logic as in use, fed with one display that shows the
  // message and one that does not.
  card->set(message, placement.placementWarning());
  cardSnapshot(card, folder / "message.png", out);
  out.flush();
  return 0;
}

}  // namespace tarvel
