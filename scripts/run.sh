#!/usr/bin/env bash
# Fresh machine to a running program: installs what is needed, builds, and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh --target tarvel-display
./build/tarvel-display --version
