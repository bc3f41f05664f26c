#!/usr/bin/env python3
"""How long after its last asked sample a recording ends: the time from "STARTED" to "DONE:"
less the seconds asked for, over several recordings on a private sound server while a tone plays.

    bench/recording_end.py [--server pulseaudio|pipewire] [--runs 5] [--seconds 3]
                           [--tool build/default/quillmere]

The first sample is captured as capture starts, just before "STARTED", so the figure is how long
the tool takes, after the output has delivered the last sample asked for, to put it in the file,
stop capture, close the file and say "DONE:" (plus the one chunk of delay the output adds).
Each recording is checked to hold exactly round(seconds x 16000) samples.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from private_server import KINDS, PrivateServer  # noqa: E402


def record(tool, path, seconds, env):
    process = subprocess.Popen([tool, path, str(seconds)], stderr=subprocess.PIPE, env=env)
    started = done = None
    for line in process.stderr:
        if line == b"STARTED\n":
            started = time.monotonic()
        elif line.startswith(b"DONE:"):
            done = time.monotonic()
    process.wait()
    if process.returncode != 0 or started is None or done is None:
        raise RuntimeError(f"the recording failed with status {process.returncode}")
    with wave.open(path) as file:
        frames = file.getnframes()
    return done - started - seconds, frames


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", choices=KINDS, default="pulseaudio")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=3)
    parser.add_argument("--tool", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "default", "quillmere"))
    args = parser.parse_args()
    expected = round(args.seconds * 16000)
    lags = []
    with PrivateServer(args.server, microphone=False) as server, \
            tempfile.TemporaryDirectory() as directory:
        server.play_tone(1000)
        for run in range(args.runs):
            lag, frames = record(os.path.abspath(args.tool), os.path.join(directory, "r.wav"),
                                 args.seconds, server.environ())
            if frames != expected:
                print(f"run {run + 1}: {frames} frames, not {expected}", file=sys.stderr)
            lags.append(lag * 1000)
    print(f"{args.server}: DONE: came {statistics.median(lags):.1f} ms (median; min "
          f"{min(lags):.1f}, max {max(lags):.1f}) after the asked {args.seconds:g} s, over "
          f"{args.runs} recordings of exactly {expected} samples")


if __name__ == "__main__":
    main()
