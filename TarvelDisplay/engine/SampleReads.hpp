// The GPU side of sample colours: each sample's points brought from their canvases into one
// picture of cells (Sampling.hpp lays it out), read back with the frame that drew them, and
// averaged once that frame has ended. The picture of cells and the memory of the last read are kept
// from one sample to the next, since making them fresh for every sample costs more than they hold.
//
// Thread rules: the render queue only; every member is touched there alone. The render loop owns
// it and asks it from its own methods.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/Sampling.hpp"
#include "model/ScreenLook.hpp"
#include "render/Bitmap.hpp"
#include "render/GPU.hpp"

namespace tarvel {

class SampleReads {
 public:
  // What the last sample started cost: read-backs, pixels of the points' own regions read back,
  // pixels averaged; and how many samples were started so far.
  struct Counts {
    int64_t reads = 0;
    int64_t pixelsRead = 0;
    int64_t pixelsAveraged = 0;
    int64_t started = 0;
    bool operator==(const Counts&) const = default;
  };

  // One sample: its read-back is queued with a frame and taken after that frame's fence, on a
  // later frame step (at once for off-line renders), so averaging never holds up a frame.
  struct Pending {
    std::vector<std::string> ids;                      // of the points, in order
    std::vector<std::optional<sampling::Area>> areas;  // each point's area in the read; none: no sample
    std::unique_ptr<GPUReadback> read;
    PixelRect region;
    uint64_t pointsGeneration = 0;
  };

  // Brings each point's own region of its canvas (`canvases`, in point order; null: not drawn) into
  // the picture of cells and queues its read, within the frame's GL work on `gpu`.
  Pending start(GPU& gpu, const std::vector<ScreenSamplePoint>& points, uint64_t pointsGeneration,
                const std::vector<GPUTextureRef>& canvases);
  // Each point's colour from a sample whose frame has ended, in point order; points without an
  // area (or a sample whose read failed) have none.
  std::vector<ScreenSample> average(Pending& pending);

  const Counts& lastCounts() const { return lastCounts_; }
  // Lets go of the picture of cells; with the context current.
  void releaseGL() { cells_.reset(); }

 private:
  Counts lastCounts_;
  GPUTextureRef cells_;  // the picture of cells, kept for the next sample
  Bitmap readMemory_;    // the memory of the last sample's read, reused
};

}  // namespace tarvel
