# Services the tests talk to, started for one test run. Sourced by test.sh.
# PulseAudio runs with its own runtime folder so that it never meets a desktop session's server.

start_services() {
  export XDG_RUNTIME_DIR=${TARVEL_TEST_RUNTIME:-$(mktemp -d /tmp/tarvel-test-runtime.XXXXXX)}
  chmod 700 "$XDG_RUNTIME_DIR"
  export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse"
  unset PULSE_SERVER
  if command -v pulseaudio >/dev/null; then
    pulseaudio -D -n --exit-idle-time=-1 --disallow-exit --log-target=file:"$XDG_RUNTIME_DIR/pulse.log" \
      -L "module-native-protocol-unix" -L "module-null-sink sink_name=tarvel_test sink_properties=device.description=Tarvel-Test" \
      >/dev/null 2>&1 || echo "services: PulseAudio did not start; sound tests will be skipped" >&2
    for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
    pactl info >/dev/null 2>&1 && export TARVEL_TEST_PULSE=1
  fi
}

stop_services() {
  if [[ -n "${TARVEL_TEST_PULSE:-}" ]]; then
    pulseaudio --kill >/dev/null 2>&1 || true
  fi
  [[ -n "${XDG_RUNTIME_DIR:-}" && "$XDG_RUNTIME_DIR" == /tmp/tarvel-test-runtime.* ]] && rm -rf "$XDG_RUNTIME_DIR"
}
