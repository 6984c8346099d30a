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

ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure --parallel "$(nproc)" --timeout 300
