#!/usr/bin/env python3
"""How far the canceller gets in a kept room when the echo's path is known beforehand: the bound a
better path follower could reach.

    bench/echo_path_oracle.py STEM [--replay build/release/bench/echo_replay] [--far-seconds 28]

STEM names a room kept by bench/echo_transcript.py --server X --keep DIR (DIR/server_50ms_-6dB.plain
for instance): STEM.system.wav and STEM.mic.wav, the tool's uncancelled system audio and microphone.

The echo's path is measured offline, looking both ways: where the microphone correlates best with
system audio, to a fraction of a sample, in quarter-second windows of the far end's sound, each
taken as the median of it and its neighbours. System audio is then read along that path (a
windowed sinc), so that the echo stands still behind it, and replayed through bench/echo_replay
with the path follower off. The report gives ERLE over the far end alone from 2 s on (overall, and
per 2 s) for the kept room as the tool cancels it, and for it with the path known: a dip that the
known path removes is the follower's.
"""

import argparse
import subprocess
import sys
import tempfile
import wave
from pathlib import Path

import numpy as np

RATE = 16000
WINDOW = 4000  # a quarter of a second
SEARCH = (0.005, 0.6)  # the lags looked at, in seconds
CLEAR = 0.6  # a window counts where its best correlation is this clear
SOUND = 300  # the far end's RMS that counts as sound
TAPS = 16  # each side of the read between samples


def read_wav(path):
    with wave.open(str(path)) as f:
        if f.getframerate() != RATE or f.getnchannels() != 1 or f.getsampwidth() != 2:
            raise SystemExit(f"{path}: not 16 kHz mono 16-bit")
        return np.frombuffer(f.readframes(f.getnframes()), np.int16).astype(np.float64)


def write_wav(path, samples):
    with wave.open(str(path), "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(RATE)
        f.writeframes(np.clip(np.round(samples), -32768, 32767).astype(np.int16).tobytes())


def measured_path(far, mic):
    """Where the echo's strongest path lies behind system audio, sample by sample, in samples."""
    first_lag, last_lag = int(SEARCH[0] * RATE), int(SEARCH[1] * RATE)
    # One wide search for the lag, then a narrow one around it in each window.
    lag_guess = None
    times, lags = [], []
    for start in range(last_lag, len(mic) - WINDOW, WINDOW // 2):
        near = mic[start:start + WINDOW]
        around = lag_guess if lag_guess is not None else (first_lag + last_lag) // 2
        if np.sqrt(np.mean(far[start - around:start - around + WINDOW] ** 2)) < SOUND:
            continue
        lo, hi = (first_lag, last_lag) if lag_guess is None else (lag_guess - 150, lag_guess + 150)
        candidates = np.arange(max(lo, 1), min(hi, start))
        sums = np.array([np.dot(near, far[start - lag:start - lag + WINDOW]) for lag in candidates])
        k = int(np.argmax(np.abs(sums)))
        if not 0 < k < len(sums) - 1:
            continue
        lag = candidates[k]
        piece = far[start - lag:start - lag + WINDOW]
        clear = abs(sums[k]) / np.sqrt(np.dot(near, near) * np.dot(piece, piece) + 1e-9)
        if clear < CLEAR:
            continue
        a, b, c = np.abs(sums[k - 1:k + 2])
        bend = a - 2 * b + c
        times.append(start + WINDOW / 2)
        lags.append(lag + (0.5 * (a - c) / bend if bend < 0 else 0.0))
        lag_guess = int(lag)
    if len(lags) < 3:
        raise SystemExit("the echo's path was not found: is there an echo in this room?")
    lags = np.array([np.median(lags[max(0, i - 1):i + 2]) for i in range(len(lags))])
    return np.interp(np.arange(len(mic)), times, lags), lags


def read_along(far, path):
    """System audio read so that the echo at `path` stands still where it was first found."""
    at = np.arange(len(far)) - (path - path[0])
    whole = np.floor(at).astype(int)
    fraction = at - whole
    out = np.zeros(len(far))
    for j in range(-TAPS + 1, TAPS + 1):
        x = j - fraction
        window = 0.5 * (1 + np.cos(np.pi * x / (TAPS + 1)))
        out += far[np.clip(whole + j, 0, len(far) - 1)] * np.sinc(x) * window
    return out


def erle(mic, out, onset, seconds):
    """ERLE from 2 s after the far end's onset to `seconds` after it: overall and per 2 s."""
    def energy(x, a, b):
        return float(np.dot(x[a:b], x[a:b]))
    a, b = onset + 2 * RATE, min(onset + int(seconds * RATE), len(mic), len(out))
    blocks = [10 * np.log10(energy(mic, s, s + 2 * RATE) / max(energy(out, s, s + 2 * RATE), 1.0))
              for s in range(a, b - 2 * RATE + 1, 2 * RATE)]
    return 10 * np.log10(energy(mic, a, b) / max(energy(out, a, b), 1.0)), blocks


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("stem", help="a kept room: STEM.system.wav and STEM.mic.wav")
    parser.add_argument("--replay", default="build/release/bench/echo_replay")
    parser.add_argument("--far-seconds", type=float, default=28,
                        help="how long the far end talks alone, from its onset")
    args = parser.parse_args()
    far, mic = read_wav(args.stem + ".system.wav"), read_wav(args.stem + ".mic.wav")
    length = min(len(far), len(mic))
    far, mic = far[:length], mic[:length]
    onset = int(np.argmax(np.abs(far) > 1000))
    path, measures = measured_path(far, mic)
    print(f"the path: {len(measures)} measures, from {measures.min():.1f} to "
          f"{measures.max():.1f} samples")
    with tempfile.TemporaryDirectory() as directory:
        known = Path(directory) / "known.system.wav"
        write_wav(known, read_along(far, path))
        rows = [("as the tool cancels it", args.stem + ".system.wav", []),
                ("with the path known, no follower", str(known), ["--no-follow"])]
        for name, system, options in rows:
            out_path = Path(directory) / "out.wav"
            done = subprocess.run([args.replay, system, args.stem + ".mic.wav", str(out_path),
                                   *options], capture_output=True, text=True)
            if done.returncode != 0:
                raise SystemExit(f"{args.replay}: {done.stderr.strip()}")
            overall, blocks = erle(mic, read_wav(out_path), onset, args.far_seconds)
            print(f"{name}: ERLE {overall:.1f} dB; per 2 s: " +
                  " ".join(f"{b:.0f}" for b in blocks))
    return 0


if __name__ == "__main__":
    sys.exit(main())
