// The simulated Desktop Video (libtarvel-decklink-sim.so), for tests and demonstrations. The bridge
// reaches it as it reaches the vendor's library: through the two factories of the DeckLink API
// (CreateDeckLinkIteratorInstance_0004, CreateDeckLinkAPIInformationInstance_0001) and the
// interfaces behind them. The functions below steer the simulation; tests find them with dlsym on
// the same library.
//
// The driver reads its scenario (JSON) from $TARVEL_DECKLINK_SIM when a factory is first called;
// without one it has no devices. The scenario's keys are described in examples/decklink/README.md.
//
// Thread rules: every function may be called from any thread, but never from inside one of the
// driver's callbacks except TarvelSimCount, TarvelSimTime and the two live-object reports.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

extern "C" {

// Replaces the scenario with the one in the file (null: $TARVEL_DECKLINK_SIM again). Objects
// already handed out keep the devices they were made from. 0 when the file read, -1 otherwise (the
// scenario is then empty).
typedef int32_t (*TarvelSimLoadScenarioFn)(const char* path);
// Manual clock: time moves only by TarvelSimAdvance, which runs every callback falling due on a
// thread of the driver's and returns when they are done. Off: each playing output and each
// streaming input has its own clock thread in real time.
typedef void (*TarvelSimSetManualClockFn)(bool manual);
typedef void (*TarvelSimAdvanceFn)(double seconds);
typedef double (*TarvelSimTimeFn)(void);
// A counter of device `device` (scenario order): "scheduled", "completed", "late", "dropped",
// "flushed", "captured", "noSignal", "formatChanges", "restarts", "lateCallbacks".
typedef int64_t (*TarvelSimCountFn)(int32_t device, const char* counter);
// Objects the driver handed out that are still alive (not released to zero), and their kinds as
// text ("2 video frame, 1 output"), cut to fit the buffer.
typedef int64_t (*TarvelSimLiveObjectsFn)(void);
typedef void (*TarvelSimLiveKindsFn)(char* text, size_t size);
// Replaces the signal generator on a device's input: mode 0 means no source.
typedef void (*TarvelSimSetGeneratorFn)(int32_t device, uint32_t mode, uint32_t pixelFormat, bool rgb);
}
