#!/usr/bin/env bash
# Sets up what is missing, builds, and records what this machine plays:
#   scripts/record.sh [path [seconds]]
# Where no sound server is reachable (a headless machine), it starts a private one with a
# virtual output, plays a short known sound into it, records that with the tool and says what
# the file holds, so the whole path can be seen working.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh default >/dev/null
tool=build/default/quillmere
summary=build/default/audio_summary

# Asking must never start a server: the tool itself never does.
noautospawn=$(mktemp)
trap 'rm -f "$noautospawn"' EXIT
echo "autospawn = no" >"$noautospawn"
if PULSE_CLIENTCONFIG="$noautospawn" pactl info >/dev/null 2>&1; then
  status=$("$tool" "$@" 2>&1 | tee /dev/stderr)
  "$summary" "$(sed -n 's/^DONE://p' <<<"$status")"
  exit 0
fi

echo "No sound server is reachable: starting a private one with a virtual output." >&2
dir=$(mktemp -d /tmp/quillmere-demo.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir" "$noautospawn"
}
trap cleanup EXIT
cat >"$dir/server.pa" <<PA
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1
load-module module-null-sink sink_name=demo_output rate=48000 channels=2 format=float32le
set-default-sink demo_output
PA
HOME="$dir" XDG_RUNTIME_DIR="$dir" PULSE_RUNTIME_PATH="$dir/runtime" PULSE_STATE_PATH="$dir/state" \
  PULSE_CONFIG_PATH="$dir/config" \
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
  -F "$dir/server.pa" >"$dir/server.log" 2>&1 &
pids+=($!)
export PULSE_SERVER="unix:$dir/native" PULSE_CLIENTCONFIG="$noautospawn"
for _ in $(seq 100); do
  pactl info >/dev/null 2>&1 && break
  sleep 0.1
done
pactl info >/dev/null 2>&1 || { echo "The private sound server did not start:" >&2; cat "$dir/server.log" >&2; exit 1; }

# An idle virtual output renders in blocks of up to two seconds until a client asks for low
# latency. A listener on its monitor asks; once its first bytes arrive the output runs in small
# blocks and a recording starts at once, as it would on real hardware.
parec --latency-msec=10 --rate=8000 --channels=1 -d demo_output.monitor >"$dir/warm.raw" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do
  [ -s "$dir/warm.raw" ] && break
  sleep 0.1
done
# The known sound: two seconds of 1 kHz at half scale (-6 dBFS), after half a second of silence.
{
  head -c $((48000 * 8 / 2)) /dev/zero
  awk 'BEGIN { for (i = 0; i < 96000; i++) { v = 0.5 * sin(2 * 3.14159265358979 * 1000 * i / 48000);
               printf "%.6f\n%.6f\n", v, v } }' |
    perl -ne 'print pack("f<", $_)'
} | pacat --playback --raw --format=float32le --rate=48000 --channels=2 -d demo_output &
pids+=($!)

status=$("$tool" "$@" 2>&1 | tee /dev/stderr)
echo "Recorded the private server's output (2 s of 1 kHz at -6 dBFS, then silence):"
"$summary" "$(sed -n 's/^DONE://p' <<<"$status")"
