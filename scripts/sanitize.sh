#!/usr/bin/env bash
# Builds the tests with sanitizers in a build folder of their own and runs them.
#   scripts/sanitize.sh          AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   scripts/sanitize.sh thread   ThreadSanitizer (build-tsan/)
# Any extra arguments go to ctest (e.g. -R Log). Suppressions in scripts/sanitize/ cover only
# reports that lie wholly inside system libraries; each one says why it is there.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
MODE=address
if [[ "${1:-}" == "thread" || "${1:-}" == "address" ]]; then
  MODE=$1
  shift
fi

if [[ "$MODE" == thread ]]; then
  BUILD_DIR=${BUILD_DIR:-build-tsan}
  FLAGS="-fsanitize=thread -fno-omit-frame-pointer"
else
  BUILD_DIR=${BUILD_DIR:-build-asan}
  FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
fi

if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEL_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" \
    -DCMAKE_EXE_LINKER_FLAGS="$FLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$FLAGS" >/dev/null
fi
cmake --build "$BUILD_DIR" --parallel "${JOBS:-$(nproc)}"

SUPP=$ROOT/scripts/sanitize
# intercept_tls_get_addr=0: GCC 12's leak checker follows stale dynamic-TLS entries of libraries
# the GL driver loaded and unloaded, and its tracer dies on them at exit ("Tracer caught signal 11").
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0:strict_init_order=1:intercept_tls_get_addr=0"
export LSAN_OPTIONS="suppressions=$SUPP/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="suppressions=$SUPP/ubsan.supp:print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="suppressions=$SUPP/tsan.supp:halt_on_error=0:second_deadlock_stack=1:report_signal_unsafe=0"

if [[ "$MODE" == thread ]]; then
  # No suppression may name a library, a file or anything of ours (check-tsan-supp.sh says why), and
  # races of our own under Qt's event loop, a widget's and a window's handlers and PulseAudio's main
  # loop must each still be reported (hidden_race.cpp).
  "$SUPP/check-tsan-supp.sh" "$SUPP/tsan.supp" "$BUILD_DIR"
  CHECK=$BUILD_DIR/hidden_race
  if [[ ! -x "$CHECK" || "$SUPP/hidden_race.cpp" -nt "$CHECK" ]]; then
    # shellcheck disable=SC2046 # pkg-config's flags are words
    "${CXX:-c++}" -std=c++20 -g -O1 -fPIC $FLAGS "$SUPP/hidden_race.cpp" \
      $(pkg-config --cflags --libs Qt6Widgets libpulse) -o "$CHECK"
  fi
  output=$(TSAN_OPTIONS="$TSAN_OPTIONS:exitcode=0" timeout 300 "$CHECK" 2>&1 || true)
  for shared in timerShared paintShared exposeShared pulseShared; do
    reports=$(grep -c "Location is global '.*$shared'" <<<"$output" || true)
    if [[ "$reports" != 1 ]]; then
      echo "sanitize: tsan.supp hides a race of our own ($shared in hidden_race.cpp: $reports reports of 1)" >&2
      exit 1
    fi
  done
fi

source scripts/services.sh
start_services
trap stop_services EXIT

if [[ "$MODE" == thread ]]; then
  # ThreadSanitizer stops when a library named by a called_from_lib line is unloaded, and EGL
  # unloads Mesa's driver (and the libgallium it links) and its vendor library (libEGL_mesa) with
  # its last display: the tests hold them loaded from their start.
  for driver in /usr/lib/*/dri/swrast_dri.so /usr/lib/*/libEGL_mesa.so.0; do
    if [[ -f "$driver" ]]; then export LD_PRELOAD="${LD_PRELOAD:+$LD_PRELOAD:}$driver"; fi
  done
fi

# As scripts/test.sh: the tests that change the shared sound server run one at a time after the rest.
SERIAL='^(PulseOutputs|VideoSoundPlayback)'
status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "${JOBS:-$(nproc)}" --timeout 900 -E "$SERIAL" "$@" ||
  status=1
ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 900 -R "$SERIAL" "$@" || status=1
exit $status
