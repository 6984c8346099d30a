// The application controller as the app tests make it: a real engine on a surfaceless GPU of its
// own (llvmpipe), the quiet sound listing unless a test gives one, and a control server on a free
// port that isn't announced (tests run side by side). AppFolders puts the settings and the
// application folder in temporary folders for as long as it lives.
//
// Thread rules: the main thread, like the controller.
#pragma once

#include <stdlib.h>

#include <QTemporaryDir>
#include <memory>
#include <utility>

#include "app/AppController.hpp"
#include "media/SoundOutputs.hpp"
#include "render/GPU.hpp"

namespace tarvel::apptest {

inline AppController::Setup controllerSetup() {
  AppController::Setup setup;
  setup.makeEngine = [](DisplayEngine::Options options) {
    return DisplayEngine::make(std::move(options), std::make_shared<GPU>(GPUDevice{GPUDevice::Platform::surfaceless}));
  };
  setup.soundOutputs = std::make_shared<NoSoundOutputs>();
  setup.port = 0;
  setup.advertise = false;
  return setup;
}

// XDG_DATA_HOME and XDG_CONFIG_HOME point into two fresh temporary folders.
struct AppFolders {
  AppFolders() {
    setenv("XDG_DATA_HOME", data.path().toUtf8().constData(), 1);
    setenv("XDG_CONFIG_HOME", config.path().toUtf8().constData(), 1);
  }
  bool valid() const { return data.isValid() && config.isValid(); }

  QTemporaryDir data;
  QTemporaryDir config;
};

}  // namespace tarvel::apptest
