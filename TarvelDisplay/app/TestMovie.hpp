// The snapshot mode's made-up movies: 30 frames at 30 fps of a diagonal gradient with a white
// circle moving 2 pixels to the right per frame (centred at frame 15), encoded as H.264 in an MP4
// file with FFmpeg (libx264; the MPEG-4 Part 2 encoder when this FFmpeg has no H.264 encoder).
//
// Thread rules: pure functions and one blocking writer; safe from any thread.
#pragma once

#include <QColor>
#include <filesystem>
#include <optional>
#include <string>

namespace tarvel {

// Hue, saturation and brightness (each 0...1) as an opaque sRGB colour.
QColor testMovieColor(double hue, double saturation, double brightness);

// Writes the movie; nothing on success, else why not.
std::optional<std::string> writeTestMovie(const std::filesystem::path& file, int width, int height, double hue);

}  // namespace tarvel
