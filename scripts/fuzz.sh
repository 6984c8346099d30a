#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/*.cpp) with clang, libFuzzer and ASan/UBSan in build-fuzz/ and
# runs each one for the given seconds (default 60), several at once, from the seed corpus
# (fuzz/seeds/<target>/, the examples and the tests' fixtures) into a growing corpus under
# build-fuzz/corpus/. A crash, leak, hang (a run over 10 s; 30 s for stills and videos) or
# sanitizer report fails the script; the input that caused it is left in build-fuzz/findings/<target>/.
#   scripts/fuzz.sh [seconds] [target…]     e.g. scripts/fuzz.sh 600 records websocket
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECONDS_EACH=${1:-60}
shift || true
BUILD_DIR=${BUILD_DIR:-build-fuzz}
JOBS=${JOBS:-$(nproc)}

# libFuzzer ships with clang's runtime libraries.
scripts/setup.sh clang libclang-rt-14-dev

if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEL_FUZZ=ON \
    -DTARVEL_BUILD_TESTS=OFF -DTARVEL_BUILD_BENCH=OFF >/dev/null
fi
ALL=()
for src in fuzz/*.cpp; do ALL+=("$(basename "$src" .cpp)"); done
TARGETS=("${@:-${ALL[@]}}")
((${#TARGETS[@]})) || TARGETS=("${ALL[@]}")
cmake --build "$BUILD_DIR" --parallel "$JOBS" --target "${TARGETS[@]/#/fuzz_}"

# Seeds: each target's own, plus the files of the kind it reads from the examples and tests.
seeds_for() {
  case "$1" in
    records | state_files) find examples tests -name '*.json' -size -64k ;;
    still) find examples tests -size -256k \( -iname '*.png' -o -iname '*.jpg' -o -iname '*.jpeg' -o -iname '*.heic' \
      -o -iname '*.webp' -o -iname '*.gif' -o -iname '*.bmp' -o -iname '*.tif*' \) ;;
    video_probe) find examples tests -size -256k \( -iname '*.mp4' -o -iname '*.mov' -o -iname '*.mkv' -o -iname '*.webm' \) ;;
  esac
}

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
pids=()
names=()
for t in "${TARGETS[@]}"; do
  corpus=$BUILD_DIR/corpus/$t
  findings=$BUILD_DIR/findings/$t
  mkdir -p "$corpus" "$findings"
  [[ -d fuzz/seeds/$t ]] && cp -n fuzz/seeds/$t/* "$corpus/" 2>/dev/null || true
  # A record's first byte picks its kind, so each JSON seed goes in once per kind.
  while IFS= read -r f; do
    case "$t" in
      records | state_files)
        for k in 0 1 2 3 4 5 6 7 8 9 10 11; do
          { printf "\\$(printf %03o "$k")"; cat "$f"; } >"$corpus/seed-$k-$(basename "$f")"
        done ;;
      *) cp -n "$f" "$corpus/" ;;
    esac
  done < <(seeds_for "$t")
  log=$BUILD_DIR/findings/$t.log
  # FFmpeg's demuxers allocate what a damaged header announces; under AddressSanitizer that alone
  # takes seconds (0.5 s without it), so the file readers get a longer limit before a run is a hang.
  timeout=10
  [[ $t == still || $t == video_probe ]] && timeout=30
  (cd "$findings" && "$ROOT/$BUILD_DIR/fuzz/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=$timeout -rss_limit_mb=2048 \
    -print_final_stats=1 "$ROOT/$corpus" >"$ROOT/$log" 2>&1) &
  pids+=($!)
  names+=("$t")
  # No more targets at once than jobs allowed.
  while (($(jobs -rp | wc -l) >= JOBS)); do wait -n || true; done
done
for i in "${!pids[@]}"; do
  t=${names[$i]}
  log=$BUILD_DIR/findings/$t.log
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz_$t: ${SECONDS_EACH}s, $runs runs, nothing found"
  else
    echo "fuzz_$t: FOUND a problem (log: $log, inputs: $BUILD_DIR/findings/$t/)"
    grep -m5 -E 'ERROR|runtime error|SUMMARY' "$log" || tail -20 "$log"
    status=1
  fi
done
exit $status
