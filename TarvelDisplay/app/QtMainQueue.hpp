// Sends the main-queue bridge's work into Qt's event loop, so work posted from any thread runs on
// the thread of the QCoreApplication. Call once, on that thread, after the application object is
// made.
#pragma once

namespace tarvel {

void installQtMainQueue();

}  // namespace tarvel
