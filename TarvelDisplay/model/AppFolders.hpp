// Where the application keeps its files: the application folder
// $XDG_DATA_HOME/com.quenfold.display (by default ~/.local/share/com.quenfold.display), its "Media"
// folder and the files named in it.
//
// Building a path creates nothing on disk: the application shell creates the application folder
// when it starts and the media store creates its own folder. Thread rules: none; every call reads
// the environment afresh and holds no state.
#pragma once

#include <filesystem>
#include <string_view>

namespace tarvel {

std::filesystem::path appFolder();
std::filesystem::path appMediaFolder();
std::filesystem::path appFileURL(std::string_view named);
std::filesystem::path pairingFileURL();
std::filesystem::path soundFileURL();

}  // namespace tarvel
