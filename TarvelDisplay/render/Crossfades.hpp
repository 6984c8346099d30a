// Crossfades and kept looks: what a drawing target keeps from one crossfade frame to the next so
// that the next one draws less. A crossfade lays each entry's picture over the mix of those before
// it; the first entry draws on the target itself and each other one on a copy of only the pixels
// the entries change (`entries`). The base (the cleared target and the items every entry starts
// with) is kept once it holds still, and so is each look drawn whole, so that a crossfade whose
// looks hold still is one mix of kept pictures.
//
// The drawing itself is the compositor's (Compositor::encode, mixKeptLooks, drawCrossfadeOver and
// keptLookBytes live in Crossfades.cpp beside this type); kept looks over all targets are capped
// together by Compositor::setKeptLookCap.
//
// Thread rules: a plain value inside a compositor pool; the engine's render queue only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "render/GPU.hpp"

namespace tarvel {

struct Crossfade {
  std::vector<GPUTextureRef> entries;  // index i serves the (i+1)-th drawn entry of a crossfade

  // A crossfade's base (the background and the layers its entries share), kept once the same base
  // has come two frames running, so that the next ones copy it instead of drawing it.
  GPUTextureRef base;
  std::string baseKey;  // what `base` holds
  uint64_t baseVersion = 0;
  std::string lastBaseKey;  // the base of the last crossfade drawn
  // After a crossfade on a kept base: the base's key, the areas it changed and the target's version
  // at its end. While the target is as that crossfade left it, it differs from the base only in
  // those areas, and only they are copied back.
  std::string restoreKey;
  std::vector<PixelRect> restoreAreas;
  uint64_t restoreVersion = 0;

  // Each look of a crossfade drawn whole (cleared, then all its draws), kept while it is
  // unchanged, so that a crossfade whose looks hold still is one mix of kept pictures. A look is
  // kept from the second crossfade frame that shows it; those the last crossfade did not show go,
  // and their textures wait in `spareLooks` (at most one per look of that crossfade) for the next
  // looks to be kept: a new canvas-sized texture can cost more than a frame (the driver fills it,
  // and every fresh page of memory is a fault), while a crossfade's looks change as its stills and
  // texts arrive. Spares go when the crossfade ends.
  struct KeptLook {
    std::string key;  // the clear colour and everything the look's draws read
    GPUTextureRef texture;
    uint64_t version = 0;
  };
  std::vector<KeptLook> looks;
  std::vector<GPUTextureRef> spareLooks;
  std::vector<std::string> lastLookKeys;  // the looks of the last crossfade drawn
  // Lets go of the kept looks, their spares and the last crossfade's looks.
  void forgetKeptLooks();
  // After a mix of kept looks: the first look's key, the areas mixed or drawn over after it and
  // the target's version at its end. While the target is as it was left, only those areas differ
  // from that look.
  std::string mixedKey;
  std::vector<PixelRect> mixedAreas;
  uint64_t mixedVersion = 0;
};

}  // namespace tarvel
