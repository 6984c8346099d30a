#!/usr/bin/env bash
# Fresh machine to a running program: installs what is needed, builds, and renders the examples
# (a layout, three looks, facts for live text and their media) offscreen into PNG files.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh --target tarvel-display

BUILD=${BUILD_DIR:-build}
OUT=${OUT:-out}
# The looks start two seconds before 19:30 UTC on the day, so the lights' second look has finished
# its fade and the live text counts down to the doors fact (19:42:05 UTC).
status=0
"./$BUILD/tarvel-display" --render examples/layout.json \
  examples/looks/lights-opening.json examples/looks/lights-show.json examples/looks/content.json \
  --out "$OUT" --info examples/facts.json --media examples/media --time 2026-11-22T19:30:00Z+2 || status=$?
if [[ $status -eq 0 ]]; then
  echo "The pictures are in $(cd "$OUT" && pwd)/: one PNG per output and one per canvas."
else
  echo "Rendering the examples ended with status $status."
fi
exit "$status"
