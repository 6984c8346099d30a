/*
 * Runs callbacks when the set of displays changes, and reads that set from Qt on request. Both
 * directories keep their watches as weak pointers through addWatch, so the token handed to the
 * caller is what keeps a callback alive, and dropping it ends the watch. Qt's signals, or notify()
 * in the fixed directory, lead to fireWatches, which passes no details: a callback calls screens()
 * to see the new state.
 */
#include "app/ScreenDirectory.hpp"

#include <QGuiApplication>
#include <QObject>
#include <QScreen>
#include <map>

namespace tarvel {

namespace {

using Watches = std::vector<std::weak_ptr<std::function<void()>>>;

// The token owns the callback and the list does not, so a caller that discards the result is not
// called at all.
std::shared_ptr<void> addWatch(Watches& watches, std::function<void()> changed) {
  auto watch = std::make_shared<std::function<void()>>(std::move(changed));
  watches.push_back(watch);
  return watch;
}

void fireWatches(Watches& watches) {
  // A watch may release itself or add another while it runs: walk a copy.
  auto copy = watches;
  // lock() keeps a callback alive through its own call and skips one that an earlier callback in
  // this round released.
  for (auto& weak : copy)
    if (auto watch = weak.lock()) (*watch)();
  // Released watches stay in the list as expired entries until this sweep.
  std::erase_if(watches, [](const auto& weak) { return weak.expired(); });
}

// Width and height are copied because QRect::right() is x + width - 1, one less than
// DesktopRect::right().
DesktopRect rectOf(const QRect& r) {
  return {r.x(), r.y(), r.width(), r.height()};
}

std::string screenName(const QScreen& screen) {
  QString model = screen.model().trimmed();
  return (model.isEmpty() ? screen.name() : model).toStdString();
}

// One listener on Qt's screen signals for the whole process, fanning out to the watches.
class QtScreenDirectory final : public ScreenDirectory {
 public:
  QtScreenDirectory() {
    auto* app = qGuiApp;
    if (!app) return;
    // follow() comes first so that a later move or resize of the new screen fires as well.
    QObject::connect(app, &QGuiApplication::screenAdded, &context_, [this](QScreen* screen) {
      follow(screen);
      fire();
    });
    QObject::connect(app, &QGuiApplication::screenRemoved, &context_, [this](QScreen*) { fire(); });
    QObject::connect(app, &QGuiApplication::primaryScreenChanged, &context_, [this](QScreen*) { fire(); });
    for (QScreen* screen : QGuiApplication::screens()) follow(screen);
  }

  std::vector<DisplayScreen> screens() override {
    std::vector<DisplayScreen> result;
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb")) return result;
    for (QScreen* screen : QGuiApplication::screens())
      result.push_back({screenName(*screen), rectOf(screen->geometry()), rectOf(screen->availableGeometry())});
    return result;
  }

  std::shared_ptr<void> watch(std::function<void()> changed) override { return addWatch(watches_, std::move(changed)); }

 private:
  void follow(QScreen* screen) {
    QObject::connect(screen, &QScreen::geometryChanged, &context_, [this](const QRect&) { fire(); });
    QObject::connect(screen, &QScreen::availableGeometryChanged, &context_, [this](const QRect&) { fire(); });
  }

  void fire() { fireWatches(watches_); }

  QObject context_;
  Watches watches_;
};

}  // namespace

std::shared_ptr<ScreenDirectory> ScreenDirectory::qt() {
  // Kept to the end of the process: its Qt connections must not outlive the application object.
  static auto* directory = new std::shared_ptr<ScreenDirectory>(std::make_shared<QtScreenDirectory>());
  return *directory;
}

std::shared_ptr<void> FixedScreenDirectory::watch(std::function<void()> changed) {
  return addWatch(watches_, std::move(changed));
}

void FixedScreenDirectory::notify() {
  fireWatches(watches_);
}

}  // namespace tarvel
