#!/usr/bin/env bash
# Fresh machine to a full test run: installs what is needed, builds, starts the services the
# tests use (a PulseAudio daemon with a null sink), runs every test, and stops the services.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh

source scripts/services.sh
start_services
trap stop_services EXIT

BUILD_DIR=${BUILD_DIR:-build}
# Tests that change the shared sound server (load sinks, move the default, record its monitor)
# would disturb one another in parallel, so they run one at a time after the rest.
SERIAL='^(PulseOutputs|VideoSoundPlayback)'
status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)" --timeout 300 -E "$SERIAL" || status=1
ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 300 -R "$SERIAL" || status=1
exit $status
