// The snapshot mode ("--snapshot DIR"): reference pictures written as PNG files without a window
// on screen and without a display: three sound cards, the wall and clean feed of a made-up video
// wall in five scenes rendered by the real display engine, and the message card. Qt runs on its
// offscreen platform; the engine has no state folder, the exact video mode, a clock that stands at
// 0, no sound outputs and no sound driver, and NDI and DeckLink supports that load nothing. The two
// test movies and the engine's media live in a temporary folder that is removed at the end.
//
// Every file written is announced with one line "wrote <path>"; nothing else is printed. A file
// that cannot be written is skipped without a word, and the mode always ends with status 0.
//
// Thread rules: main thread only (it builds widgets); the engine's frames are rendered on its own
// render queue while the main thread waits.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "model/ScreenLayout.hpp"
#include "model/ScreenLook.hpp"
#include "model/ScreenVideo.hpp"

class QWidget;

namespace tarvel {

class DisplayEngine;

// Makes the mode's engine over `mediaFolder`; null when it cannot be made (then only the cards
// are written).
using SnapshotEngineMaker = std::function<std::shared_ptr<DisplayEngine>(const std::filesystem::path& mediaFolder)>;
SnapshotEngineMaker standardSnapshotEngineMaker();

// The whole mode; makes the offscreen application itself when none exists. Always 0.
int snapshotCommand(const std::string& folder, std::ostream& out);
int snapshotCommand(const std::string& folder, std::ostream& out, const SnapshotEngineMaker& makeEngine);

// The ten output pictures.
void snapshotOutputs(const std::filesystem::path& folder, std::ostream& out, const SnapshotEngineMaker& makeEngine);

// Renders `card` (taken over) 720 wide on the window colour with 18 of margin, and writes it as PNG.
void cardSnapshot(QWidget* card, const std::filesystem::path& file, std::ostream& out);

ScreenLayout snapshotLayout();
// The content sender's "Video" look for one stored movie, its surround black or blurred.
ScreenLook snapshotVideoLook(const std::string& asset, bool blurred);
ScreenVideoState snapshotVideoState(ScreenVideoState::Phase phase, bool audible, std::optional<std::string> silent);

}  // namespace tarvel
