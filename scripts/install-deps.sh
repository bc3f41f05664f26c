#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running need, when any is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config clang-format
  libpulse-dev libpipewire-0.3-dev libsoxr-dev libspeexdsp-dev libsndfile1-dev libasio-dev
  libwebrtc-audio-processing-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # The private sound servers of the end-to-end tests: PulseAudio, and PipeWire with its
  # PulseAudio server and session manager on a private D-Bus bus.
  pulseaudio pulseaudio-utils pipewire pipewire-bin pipewire-pulse wireplumber dbus-daemon
  # The manual page and its check, the Debian package, the reader libraries and their tests.
  scdoc man-db dpkg-dev python3 nodejs
  # The Python reader's install, which its tests follow: a venv that sees Debian's wheel.
  python3-venv python3-wheel
)
# The Node reader's install: Debian's nodejs leaves npm to a package of its own, which a Node.js
# that brings npm with it conflicts with.
command -v npm >/dev/null || packages+=(npm)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
