#!/usr/bin/env bash
# Installs every Debian package Tarvel Display needs to build, run and test.
# Idempotent and quiet: packages already present are left alone.
#   scripts/setup.sh               the project's packages
#   scripts/setup.sh PACKAGE…      only the packages given (other scripts' extras, e.g. clang)
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libicu-dev libssl-dev libsystemd-dev
  libepoxy-dev libegl-dev libegl-mesa0 libgl1-mesa-dri libx11-dev
  libpango1.0-dev libcairo2-dev libfontconfig-dev fonts-inter fonts-dejavu-core
  libpng-dev libturbojpeg0-dev libheif-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev ffmpeg
  libpulse-dev pulseaudio
  libasio-dev libavahi-client-dev
  qt6-base-dev xvfb xauth openbox
  locales  # locale sources: tests check numbers and loader verdicts under a German locale
)
(($#)) && PACKAGES=("$@")

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
