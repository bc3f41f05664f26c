#!/usr/bin/env python3
"""Echo cancellation in a room made of the sound server itself.

    bench/echo_cancel.py [--server pulseaudio|pipewire] [--tool build/default/quillmere]
                         [--delays 50,150,300] [--levels -6,-20]
                         [--cpu-rounds 3] [--cpu-only]

The room, on a private server (tests/private_server.py): a mono null sink "room", fed by two
loopbacks from the monitor of the output (quillmere_test_out), the direct path (latency_msec=DELAY,
at the echo level) and a reflection (DELAY + 23 ms, 8 dB lower); a mono remap of room.monitor,
"room_mic", is the default source, so the echo follows what the output really renders. The near
end (another voice) plays into the room too. Before each room is used, clicks played into the
output measure, through the tool, each path's delay and level in the microphone against the
output; the loopbacks' volumes are corrected until the direct path is within 0.3 dB of the asked
level (PipeWire's loopback sums the stereo monitor 3 dB up).

One run: far end alone for 10 s, near end alone for 6 s, then both (double talk) for 6 s, from
espeak-ng in two voices. For each delay and echo level, side by side:

  1. quillmere --stream-both --echo-cancel, and at the same time
  2. quillmere --stream-both (no cancellation: the reference for 1, 3 and 4);
  3. module-echo-cancel (webrtc, its defaults) between room_mic and the output, its source the
     default one, the far end played into its sink, captured with quillmere --stream-both;
  4. the same module with analog_gain_control=0 digital_gain_control=0 extended_filter=1.
The module is first checked with aec_method=null: if its source does not carry the near end
intact, it is not measured (and the report says why).

Everything is located by cross-correlation against the known signals, on the tool's clock
(sample n of either source is n / 16000 s after STARTED). ERLE is 10 log10 of the uncancelled
microphone's energy (run 2) over the cancelled output's, over the same stretch of far-end time
(from the far end's start in the run's own system audio plus the room's delay), with the near end
silent: the first 2 s of far end (convergence), the rest of it (steady state, as the targets take
it), and its last words, from 6 s on (a canceller that needs a few seconds to find the delay has
settled by then). Run 2 is the same room and the same far end, at the same moment for 1; the
stretches end in pauses of the far speech, so a module's own delay (tens of ms) moves no speech
across them. The near end: its level against the clean voice, and the normalized correlation
with it over the stretch, each half second aligned by cross-correlation to a fraction of a
sample (following a module whose resampler drifts; the drift is reported), alone and during
double talk (there the level is that of the clean voice's component in the output, which leaves
the echo out); and alone, the correlation with the clean voice high-passed as webrtc does first,
which tells that filter's share. CPU: the tool's user + system time per 30 s of --stream-both,
with and without --echo-cancel, and of a peer doing the plain capture (two parec, the output's
monitor and the microphone), while the far end plays, in alternating rounds (medians, and the
tool's against the peer's); --cpu-only measures that alone.

A loaded machine disturbs the room: a run whose system audio is not the far end intact (or whose
uncancelled microphone does not carry the near end intact) runs once more, and a room in which a
PulseAudio loopback grew its latency after underruns is built and measured again; rows still
disturbed are marked. A run takes about ten minutes.
"""
import argparse
import array
import json
import math
import operator
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from private_server import MONITOR, SINK, PrivateServer  # noqa: E402

RATE = 16000  # the tool's
PLAY_RATE = 48000
ROOM = "room"
ROOM_MIC = "room_mic"
EC_SOURCE = "ec_mic"
EC_SINK = "ec_out"
REFLECTION_MS = 23
REFLECTION_DB = -8.0
TUNED_ARGS = "analog_gain_control=0 digital_gain_control=0 extended_filter=1"
CPU_SECONDS = 30
PEER = "two parec (monitor and microphone)"

# (text, start s in its track). The far end's first words end before 2 s and its next ones start
# after a pause, so the convergence stretch ends in silence, and the late one starts in another
# pause, at 6 s. The far end alone ends before 9 s, so that even a 300 ms echo has died away
# before the near end starts at 10 s.
FAR_VOICE = "en-us"
NEAR_VOICE = "en-gb+f3"
FAR_PARTS = [
    ("Good morning, everyone.", 0.0),
    ("The quarterly report shows that revenue grew in every region.", 2.3),
    ("We expect the new office to open in March.", 6.2),
    ("Next, let us look at the product roadmap for the coming year, and the launch dates we "
     "agreed.", 16.0),
]
NEAR_PARTS = [
    ("Sorry to interrupt, but could you share the slides again? I missed the budget.", 10.3),
    ("I think the marketing numbers need another look before Friday, and the travel costs seem "
     "high to me.", 16.1),
]
TRACK_SECONDS = 22.4
CONVERGENCE_END = 2.1  # far-end time, in the pause after the first words
LATE_START = 6.05  # far-end time, in the pause before the last words of the far end alone
NEAR_ALONE = (10.0, 16.0)  # near-end time
DOUBLE_TALK = (16.0, 22.3)

VARIANTS = {
    "tool": "quillmere --stream-both --echo-cancel",
    "plain": "quillmere --stream-both",
    "module": "module-echo-cancel webrtc, defaults",
    "tuned": "module-echo-cancel webrtc, tuned",
}


# --- Signals -------------------------------------------------------------------------------------

def speak(directory, voice, text):
    """One utterance as 16 kHz s16 samples, peaks at -6 dBFS, no dither (so files repeat)."""
    wav = os.path.join(directory, "utterance.wav")
    raw = os.path.join(directory, "utterance.raw")
    subprocess.run(["espeak-ng", "-v", voice, "-s", "160", "-w", wav, text], check=True)
    subprocess.run(["sox", "-D", wav, "-t", "raw", "-e", "signed-integer", "-b", "16", "-c", "1",
                    "-r", str(RATE), raw, "norm", "-6"], check=True)
    with open(raw, "rb") as f:
        return array.array("h", f.read())


def make_track(directory, voice, parts):
    track = array.array("h", bytes(2 * round(TRACK_SECONDS * RATE)))
    ends = []
    for text, start in parts:
        samples = speak(directory, voice, text)
        at = round(start * RATE)
        if at + len(samples) > len(track):
            raise RuntimeError(f"{text!r} does not fit its place in the track")
        track[at:at + len(samples)] = samples
        ends.append((at + len(samples)) / RATE)
    return track, ends


def to_player_file(directory, name, track, channels):
    """The 16 kHz track as 48 kHz float32 for pacat: band-limited below 8 kHz already, so the
    tool's 16 kHz is the track itself."""
    raw16 = os.path.join(directory, name + ".16k.raw")
    raw48 = os.path.join(directory, name + ".48k.raw")
    with open(raw16, "wb") as f:
        f.write(track.tobytes())
    subprocess.run(["sox", "-D", "-t", "raw", "-e", "signed-integer", "-b", "16", "-c", "1",
                    "-r", str(RATE), raw16, "-t", "raw", "-e", "floating-point", "-b", "32",
                    "-c", str(channels), "-r", str(PLAY_RATE), raw48], check=True)
    return raw48


def clicks_file(directory, count, every):
    """1 ms Hann clicks at half scale (spectrum well inside 8 kHz), 48 kHz float32 stereo."""
    period = round(every * PLAY_RATE)
    one = array.array("f", bytes(4 * 2 * period))
    width = PLAY_RATE // 1000
    for i in range(width):
        v = 0.5 * (0.5 - 0.5 * math.cos(2 * math.pi * (i + 0.5) / width))
        one[2 * (period // 4 + i)] = one[2 * (period // 4 + i) + 1] = v
    path = os.path.join(directory, "clicks.raw")
    with open(path, "wb") as f:
        f.write(one.tobytes() * count)
    return path


# --- Arithmetic ----------------------------------------------------------------------------------

def dot(a, b):
    return sum(map(operator.mul, a, b))


def energy(a, start, end):
    piece = a[max(0, start):max(0, end)]
    return sum(map(operator.mul, piece, piece))


def envelope(a, block):
    """Mean absolute value per block, less its mean: correlates on loudness, not on DC."""
    values = [sum(map(abs, a[i:i + block])) / block for i in range(0, len(a) - block + 1, block)]
    mean = sum(values) / len(values) if values else 0.0
    return [v - mean for v in values]


def best_lag(signal_, piece, offset, lags):
    """The lag among `lags` at which signal_[offset + lag + n] best matches piece[n]."""
    found, top = None, None
    for lag in lags:
        start = offset + lag
        if start < 0 or start + len(piece) > len(signal_):
            continue
        score = dot(piece, signal_[start:start + len(piece)])
        if top is None or score > top:
            found, top = lag, score
    return found


def refine_lag(signal_, reference, guess, radius):
    """The lag within `radius` samples of `guess` at which signal_[n + lag] best matches
    reference[n], over the reference's loudest half second: every other lag, then the best's
    neighbours (speech correlates over more than a sample)."""
    block, span = 1600, 5
    blocks = [energy(reference, i, i + block) for i in range(0, len(reference), block)]
    first = max(range(max(1, len(blocks) - span + 1)), key=lambda i: sum(blocks[i:i + span]))
    loudest = first * block
    piece = reference[loudest:loudest + span * block]
    coarse = best_lag(signal_, piece, loudest, range(guess - radius, guess + radius + 1, 2))
    if coarse is None:
        return guess
    return best_lag(signal_, piece, loudest, range(coarse - 1, coarse + 2))


def find_lag(signal_, reference, low, high, block=32, refine=64):
    """The lag (samples) in [low, high] at which signal_[n + lag] best matches reference[n]:
    on 2 ms envelopes first, then sample by sample around the best of those."""
    ref_env = envelope(reference, block)
    sig_env = envelope(signal_, block)
    best, coarse = None, low
    for lag in range(low // block, high // block + 1):
        score = dot(ref_env[-lag:], sig_env) if lag < 0 else dot(ref_env, sig_env[lag:])
        if best is None or score > best:
            best, coarse = score, lag * block
    return refine_lag(signal_, reference, coarse, refine)


def webrtc_high_pass(samples):
    """The high-pass filter webrtc's audio processing runs first at 16 kHz (a biquad, about
    80 Hz): it shifts the phase of a voice's lowest harmonics, which alone costs a few hundredths
    of correlation with the clean voice."""
    b0, b1, b2, a1, a2 = 4012 / 4096, -8024 / 4096, 4012 / 4096, 8002 / 4096, -3913 / 4096
    out = array.array("d", bytes(8 * len(samples)))
    x1 = x2 = y1 = y2 = 0.0
    for i, x in enumerate(samples):
        y = b0 * x + b1 * x1 + b2 * x2 + a1 * y1 + a2 * y2
        x2, x1, y2, y1 = x1, x, y1, y
        out[i] = y
    return out


def db(numerator, denominator):
    """10 log10 of an energy ratio, infinite where either side is nothing."""
    if denominator <= 0:
        return math.inf
    return 10 * math.log10(numerator / denominator) if numerator > 0 else -math.inf


# --- The tool and the players --------------------------------------------------------------------

class Tool:
    """The tool in a framed mode: stdout read whole from a thread, stderr watched for STARTED."""

    def __init__(self, argv, env):
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=env)
        self.chunks = []
        self.lines = []
        self.started = threading.Event()
        self.usage = None
        self.threads = [threading.Thread(target=self._read_out, daemon=True),
                        threading.Thread(target=self._read_err, daemon=True)]
        for thread in self.threads:
            thread.start()

    def _read_out(self):
        fd = self.process.stdout.fileno()
        while chunk := os.read(fd, 1 << 16):
            self.chunks.append(chunk)

    def _read_err(self):
        for line in self.process.stderr:
            line = line.decode(errors="replace").rstrip("\n")
            self.lines.append(line)
            if line == "STARTED" or line.startswith("ERROR:"):
                self.started.set()
        self.started.set()

    def wait_started(self, timeout=10):
        self.started.wait(timeout)
        if "STARTED" not in self.lines:
            self.stop()
            raise RuntimeError(f"{' '.join(self.process.args)}: did not start: "
                               f"{'; '.join(self.lines) or 'no status line'}")

    def stop(self):
        if self.usage is None:
            self.process.send_signal(signal.SIGTERM)
            _, _, self.usage = os.wait4(self.process.pid, 0)
            self.process.returncode = 0
            for thread in self.threads:
                thread.join()
        return self.usage

    def sources(self):
        """Type 1 (system audio) and type 2 (microphone) samples."""
        data = b"".join(self.chunks)
        out = {1: bytearray(), 2: bytearray()}
        at = 0
        while at + 5 <= len(data):
            length = int.from_bytes(data[at + 1:at + 5], "little")
            out.setdefault(data[at], bytearray()).extend(data[at + 5:at + 5 + length])
            at += 5 + length
        return {kind: array.array("h", bytes(out[kind][:len(out[kind]) // 2 * 2]))
                for kind in (1, 2)}


def play(server, path, sink, channels=2):
    with open(path, "rb") as sound:
        return subprocess.Popen(
            ["pacat", "--playback", "--raw", "--format=float32le", f"--rate={PLAY_RATE}",
             f"--channels={channels}", "-d", sink, "--client-name=echo-bench-player"],
            stdin=sound, stderr=subprocess.DEVNULL, env=server.environ())


def echo_cancel_support(tool, server):
    """None when the tool takes --echo-cancel, else why not."""
    with open(tool, "rb") as f:
        known = b"--echo-cancel" in f.read()
    probe = Tool([tool, "--stream-both", "--echo-cancel"], server.environ())
    probe.started.wait(10)
    probe.stop()
    errors = [line for line in probe.lines if line.startswith("ERROR:")]
    if errors:
        return f"refused: {errors[0]}"
    if "STARTED" not in probe.lines:
        return "did not start: " + ("; ".join(probe.lines) or "no status line")
    if not known:
        return "this build ignores it (the binary has no such option)"
    return None


# --- The room ------------------------------------------------------------------------------------

class Room:
    def __init__(self, server):
        self.server = server
        self.pactl("load-module", "module-null-sink", f"sink_name={ROOM}", "format=float32le",
                   f"rate={PLAY_RATE}", "channels=1")
        self.paths = []  # [module index, its sink-input's index, dB below the direct path]
        # Mono like the room: PipeWire would otherwise make it stereo, and sum it back 3 dB up.
        self.pactl("load-module", "module-remap-source", f"master={ROOM}.monitor",
                   f"source_name={ROOM_MIC}", "channels=1", "channel_map=mono")
        self.pactl("set-default-source", ROOM_MIC)
        self.correction = 0.0  # dB, found by the click test, kept across delays

    def pactl(self, *arguments):
        try:
            return self.server.pactl(*arguments)
        except subprocess.CalledProcessError as error:
            raise RuntimeError(f"pactl {' '.join(arguments)}: {error.stderr.strip()}") from None

    def build(self, delay_ms):
        self.remove()
        for offset_ms, offset_db in ((0, 0.0), (REFLECTION_MS, REFLECTION_DB)):
            module = self.pactl("load-module", "module-loopback", f"source={MONITOR}",
                                f"sink={ROOM}", f"latency_msec={delay_ms + offset_ms}",
                                "channels=1", "source_dont_move=true",
                                "sink_dont_move=true").strip()
            self.paths.append([module, None, offset_db])
        deadline = time.monotonic() + 10
        while any(path[1] is None for path in self.paths):
            if time.monotonic() > deadline:
                raise RuntimeError("the loopbacks' streams did not appear")
            for entry in json.loads(self.pactl("-f", "json", "list", "sink-inputs")):
                for path in self.paths:
                    if str(entry.get("owner_module")) == path[0]:
                        path[1] = str(entry["index"])
            time.sleep(0.1)

    def set_level(self, level_db):
        for _, sink_input, offset_db in self.paths:
            factor = 10 ** ((level_db + offset_db + self.correction) / 20)
            self.pactl("set-sink-input-volume", sink_input, f"{factor:.6f}")

    def remove(self):
        for module, _, _ in self.paths:
            self.pactl("unload-module", module)
        self.paths = []


def click_test(server, tool, directory, count=6, every=0.6):
    """Per click: the direct path's and the reflection's delay (ms) and level (dB) in the tool's
    microphone against the click in its system audio. The first click is not counted: a
    loopback may still be starting."""
    capture = Tool([tool, "--stream-both"], server.environ())
    capture.wait_started()
    player = play(server, clicks_file(directory, count, every), SINK)
    player.wait()
    time.sleep(0.6)
    capture.stop()
    sources = capture.sources()
    system, mic = sources[1], sources[2]
    half = RATE // 500  # 2 ms either side of a peak
    found = []
    at = 0
    while at < len(system):
        if abs(system[at]) < 4000:
            at += 1
            continue
        peak = max(range(at, min(at + 32, len(system))), key=lambda i: abs(system[i]))
        click = energy(system, peak - half, peak + half)
        window = mic[peak:peak + round(every * RATE) - 2 * half]
        if len(window) < round(0.5 * RATE):
            break
        direct = max(range(len(window)), key=lambda i: abs(window[i])) + peak
        after = mic[direct + RATE // 200:direct + RATE // 10]
        reflection = max(range(len(after)), key=lambda i: abs(after[i])) + direct + RATE // 200
        found.append(((direct - peak) / RATE * 1000,
                      db(energy(mic, direct - half, direct + half), click),
                      (reflection - peak) / RATE * 1000,
                      db(energy(mic, reflection - half, reflection + half), click)))
        at = peak + round(0.5 * every * RATE)
    if len(found) < 2:
        raise RuntimeError("the click test found no clicks in the tool's system audio")
    return found[1:]


# --- One session ---------------------------------------------------------------------------------

class Signals:
    def __init__(self, directory):
        self.far, far_ends = make_track(directory, FAR_VOICE, FAR_PARTS)
        self.near, _ = make_track(directory, NEAR_VOICE, NEAR_PARTS)
        # The far end in stereo, as a player would send it; the near end in mono, as the mono
        # room takes it: PipeWire would sum a stereo one 3 dB louder.
        self.far_file = to_player_file(directory, "far", self.far, 2)
        self.near_file = to_player_file(directory, "near", self.near, 1)
        # Far-end time of the stretches. They end 0.35 s after the far speech, which leaves room
        # for a module's own delay and still ends before the near end, even at 300 ms.
        self.convergence = (-0.1, CONVERGENCE_END)
        self.steady = (CONVERGENCE_END, far_ends[2] + 0.35)
        self.late = (LATE_START, far_ends[2] + 0.35)
        self.far_alone = self.far[:round(9.5 * RATE)]
        self.near_alone = self.near[round(NEAR_ALONE[0] * RATE):round(NEAR_ALONE[1] * RATE)]
        self.near_alone_file = to_player_file(directory, "near-alone", self.near_alone, 1)
        self.near_alone_high_passed = webrtc_high_pass(self.near_alone)


def session(server, signals, argvs, far_sink):
    """The tools in `argvs` at once; after all have started, the far end into `far_sink` and the
    near end into the room. Returns each tool's sources."""
    tools = [Tool(argv, server.environ()) for argv in argvs]
    try:
        for tool in tools:
            tool.wait_started()
        # Well after every tool's first sample: within a chunk of STARTED, a far end's start
        # could fall before it.
        time.sleep(0.3)
        players = [play(server, signals.far_file, far_sink),
                   play(server, signals.near_file, ROOM, channels=1)]
        for player in players:
            player.wait()
        time.sleep(0.8)
    finally:
        for tool in tools:
            tool.stop()
    return [tool.sources() for tool in tools]


def far_onset(signals, system):
    """Where the far end's track starts in the tool's system audio (its first 4 s are enough)."""
    return find_lag(system, signals.far[:4 * RATE], 0, 3 * RATE // 2)


def fractional_cross(out, clean, at, taps=8):
    """The cross product of clean[n] with out[n + at + f] at the best fraction f in [-1, 1]: a
    resampler's fractional delay would otherwise cost a few hundredths of correlation. The
    cross-correlation is band-limited like the signals, so a windowed sinc over the whole lags
    around `at` interpolates it."""
    cross = [dot(clean, out[at + k:at + k + len(clean)]) for k in range(-taps, taps + 1)]

    def interpolated(f):
        total = 0.0
        for k, value in zip(range(-taps, taps + 1), cross):
            x = f - k
            if x == 0:
                total += value
            elif abs(x) < taps + 1:
                total += (value * math.sin(math.pi * x) / (math.pi * x)
                          * (0.5 + 0.5 * math.cos(math.pi * x / (taps + 1))))
        return total

    return max(interpolated(f / 50) for f in range(-50, 51))


def tracked_correlation(out, clean, at, segment=RATE // 2):
    """(normalized correlation, cross product, energy of out, lags) of clean with out from
    out[at], each half second of speech aligned anew (to a fraction of a sample) near the one
    before: a module that steers its resampler drifts by tens of samples over seconds, which one
    lag for the whole stretch would count as another voice. None if out ends too soon."""
    energies = [energy(clean, i, i + segment) for i in range(0, len(clean), segment)]
    loud = 0.05 * max(energies)
    cross = out_energy = 0.0
    lags = []
    radius = 160  # the first time: from where the stretch was thought to start
    for start, piece_energy in zip(range(0, len(clean), segment), energies):
        piece = clean[start:start + segment]
        if piece_energy >= loud:
            coarse = best_lag(out, piece, start, range(at - radius, at + radius + 1, 2))
            if coarse is None:
                return None
            at = best_lag(out, piece, start, range(coarse - 1, coarse + 2))
            radius = 24
            lags.append(at)
            cross += fractional_cross(out, piece, start + at)
        else:
            cross += dot(piece, out[start + at:start + at + len(piece)])
        if start + at < 0 or start + at + len(piece) > len(out):
            return None
        out_energy += energy(out, start + at, start + at + len(piece))
    norm = math.sqrt(sum(energies) * out_energy)
    return (cross / norm if norm else 0.0), cross, out_energy, lags


def whole_correlation(out, clean, at):
    """Normalized correlation of clean[n] with out[n + at], the peak between whole lags
    interpolated by a parabola: enough to tell a track played intact from one that skipped."""
    piece = out[at:at + len(clean)]
    norm = math.sqrt(dot(clean, clean) * dot(piece, piece))
    if not norm or at < 1:
        return 0.0
    before, here, after = (dot(clean, out[at + k:at + k + len(clean)]) / norm for k in (-1, 0, 1))
    curve = before - 2 * here + after
    return here - (before - after) ** 2 / (8 * curve) if curve < 0 else here


def near_measures(signals, mic, guess):
    """[(level dB, correlation) alone, (level dB, correlation) in double talk, correlation alone
    with the clean voice high-passed as webrtc does, how far the alignment drifted (ms)], or
    None; `guess` is roughly where the near end's track starts in `mic` (a module's sink can
    hold the far end, and so its start, back by a second). In double talk the level is that of
    the clean voice's component (its projection on the clean voice), which leaves the echo
    out."""
    first = round(NEAR_ALONE[0] * RATE)
    lag = find_lag(mic, signals.near_alone, guess + first - RATE, guess + first + RATE // 2,
                   refine=48) - first
    results, lags = [], []
    for start_s, end_s in (NEAR_ALONE, DOUBLE_TALK):
        start, end = round(start_s * RATE), round(end_s * RATE)
        clean = signals.near[start:end]
        tracked = tracked_correlation(mic, clean, start + lag)
        if tracked is None:
            return None
        corr, cross, out_energy, stretch_lags = tracked
        lags += [at - start for at in stretch_lags]
        clean_energy = dot(clean, clean)
        if start_s == NEAR_ALONE[0]:
            level = db(out_energy, clean_energy)
        else:
            level = 20 * math.log10(cross / clean_energy) if cross > 0 else -math.inf
        results.append((level, corr))
    high_passed = tracked_correlation(mic, signals.near_alone_high_passed, first + lag)
    results.append(high_passed[0] if high_passed else None)
    results.append((max(lags) - min(lags)) / RATE * 1000 if lags else None)
    return results


def stretch_energy(samples, onset, stretch):
    """Energy over a stretch of far-end time (s) that starts at `onset` (samples)."""
    return energy(samples, onset + round(stretch[0] * RATE), onset + round(stretch[1] * RATE))


def load_echo_cancel(room, aec_args, method="webrtc"):
    arguments = ["load-module", "module-echo-cancel", f"aec_method={method}",
                 f"source_master={ROOM_MIC}", f"sink_master={SINK}",
                 f"source_name={EC_SOURCE}", f"sink_name={EC_SINK}"]
    if aec_args:
        arguments.append(f'aec_args="{aec_args}"')
    module = room.pactl(*arguments).strip()
    deadline = time.monotonic() + 10
    while True:
        sources = [s["name"] for s in json.loads(room.pactl("-f", "json", "list", "sources"))]
        sinks = [s["name"] for s in json.loads(room.pactl("-f", "json", "list", "sinks"))]
        if EC_SOURCE in sources and EC_SINK in sinks:
            break
        if time.monotonic() > deadline:
            room.pactl("unload-module", module)
            raise RuntimeError("its source and sink did not appear")
        time.sleep(0.1)
    room.pactl("set-default-source", EC_SOURCE)
    room.pactl("set-default-sink", SINK)
    return module


def unload_echo_cancel(room, module):
    room.pactl("unload-module", module)
    room.pactl("set-default-source", ROOM_MIC)
    # The defaults' gain control sets the master's volume.
    for source in (ROOM_MIC, ROOM + ".monitor"):
        room.pactl("set-source-volume", source, "1.0")


def far_end_playing(server, signals):
    """Plays the far end into the output over and over until the returned event is set."""
    stopping = threading.Event()

    def loop():
        while not stopping.is_set():
            player = play(server, signals.far_file, SINK)
            while player.poll() is None:
                if stopping.wait(0.1):
                    player.terminate()
            player.wait()

    thread = threading.Thread(target=loop, daemon=True)
    thread.start()
    return stopping, thread


def cpu_run(server, signals, argv):
    """CPU seconds (user + system) over CPU_SECONDS of capture while the far end plays."""
    tool = Tool(argv, server.environ())
    tool.wait_started()
    stopping, thread = far_end_playing(server, signals)
    time.sleep(CPU_SECONDS)
    usage = tool.stop()
    stopping.set()
    thread.join()
    return usage.ru_utime + usage.ru_stime


def peer_cpu_run(server, signals):
    """The same for the peer: two plain parec, the output's monitor and the microphone, each in
    its device's own format with 20 ms of latency, as the tool asks for them."""
    recorders = [subprocess.Popen(["parec", "--raw", "--latency-msec=20", f"--device={device}"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  env=server.environ())
                 for device in (MONITOR, ROOM_MIC)]
    stopping, thread = far_end_playing(server, signals)
    time.sleep(CPU_SECONDS)
    seconds = 0.0
    for recorder in recorders:
        recorder.send_signal(signal.SIGTERM)
        _, _, usage = os.wait4(recorder.pid, 0)
        recorder.returncode = 0
        seconds += usage.ru_utime + usage.ru_stime
    stopping.set()
    thread.join()
    return seconds


# --- The bench -----------------------------------------------------------------------------------

class Bench:
    def __init__(self, server, tool, directory, progress):
        self.server, self.tool, self.directory, self.progress = server, tool, directory, progress
        self.signals = Signals(directory)
        self.room = Room(server)
        self.unsupported = echo_cancel_support(tool, server)
        self.module_problem = None
        self.rows = []
        self.rooms = []  # (delay, level, clicks, speech delay ms, echo level dB)
        progress(f"--echo-cancel: {self.unsupported or 'taken'}")

    def check_module(self):
        """Whether module-echo-cancel passes the microphone through intact when it cancels
        nothing (aec_method=null, the near end alone); sets module_problem if not."""
        try:
            module = load_echo_cancel(self.room, None, method="null")
        except RuntimeError as error:
            self.module_problem = f"cannot be loaded: {error}"
            return
        try:
            capture = Tool([self.tool, "--stream-both"], self.server.environ())
            capture.wait_started()
            play(self.server, self.signals.near_alone_file, ROOM, channels=1).wait()
            time.sleep(0.5)
            capture.stop()
        finally:
            unload_echo_cancel(self.room, module)
        mic = capture.sources()[2]
        clean = self.signals.near_alone
        at = find_lag(mic, clean, 0, 2 * RATE)
        tracked = tracked_correlation(mic, clean, at)
        corr = tracked[0] if tracked else 0.0
        self.progress(f"module-echo-cancel with aec_method=null: near end correlation {corr:.3f}")
        if corr < 0.9:
            self.module_problem = (
                f"its source does not carry the microphone intact: with aec_method=null (no "
                f"cancelling) the near end alone comes out with a correlation of {corr:.2f} "
                f"with the clean voice")

    def calibrate(self, level):
        """Sets the echo level; corrects the loopbacks' volumes by what the clicks measure (PipeWire
        sums a stereo monitor into mono at -3 dB, so its echo comes 3 dB louder)."""
        self.room.set_level(level)
        clicks = click_test(self.server, self.tool, self.directory)
        error = statistics.median(c[1] for c in clicks) - level
        if abs(error) > 0.3:
            self.room.correction -= error
            self.room.set_level(level)
            clicks = click_test(self.server, self.tool, self.directory)
        return clicks

    def session(self, argvs, far_sink, label):
        """session(), and where the far end starts in each tool's system audio. A run whose
        system audio is not the far end intact (or, for the uncancelled microphone, whose near end
        is not) had a starved server or room; it runs once more. Returns (sources, onsets,
        what was wrong with the second one too or None, and with the far end into the output, the
        first tool's near_measures)."""
        for attempt in (1, 2):
            captured = session(self.server, self.signals, argvs, far_sink)
            onsets = [far_onset(self.signals, sources[1]) for sources in captured]
            problem = None
            near = None
            for sources, onset in zip(captured, onsets):
                corr = whole_correlation(sources[1], self.signals.far, onset)
                if corr < 0.97:
                    problem = f"system audio matched the far end to {corr:.3f} only"
            if far_sink == SINK and not problem:
                near = near_measures(self.signals, captured[0][2], onsets[0])
                if near is None or near[0][1] < 0.98 or near[1][1] < 0.8:
                    problem = "the uncancelled microphone did not carry the near end intact"
            if not problem:
                break
            self.progress(f"{label}: {problem}" + (", once more" if attempt == 1 else ""))
        return captured, onsets, problem, near

    def loopback_growths(self):
        """How often PulseAudio's loopbacks have said they grew their latency after underruns
        (a loaded machine): the room's delay is then no longer the one measured."""
        return self.server.log().count("Too many underruns, increasing latency")

    def run_room(self, delay, level):
        """Calibrates and measures one room; again, in a room built afresh, if a loopback grew its
        latency meanwhile."""
        for attempt in (1, 2):
            growths = self.loopback_growths()
            rows, rooms = len(self.rows), len(self.rooms)
            self.measure(delay, level, self.calibrate(level))
            if self.loopback_growths() == growths:
                return
            problem = "a loopback grew its latency after underruns"
            if attempt == 2:
                for row in self.rows[rows:]:
                    row["problem"] = row["problem"] or problem
                return
            self.progress(f"{delay} ms, {level:g} dB: {problem}; again in a new room")
            del self.rows[rows:], self.rooms[rooms:]
            self.room.build(delay)
            time.sleep(1.5)

    def measure(self, delay, level, clicks):
        """The four variants in the room as it is; adds their rows."""
        signals, tool = self.signals, self.tool
        argvs = [[tool, "--stream-both"]]
        if not self.unsupported:
            argvs.append([tool, "--stream-both", "--echo-cancel"])
        label = f"{delay} ms, {level:g} dB"
        captured, onsets, problem, plain_near = self.session(argvs, SINK, label)
        plain, onset = captured[0], onsets[0]
        # The far end as the output played it against the microphone: the direct path's delay.
        echo_lag = find_lag(plain[2], plain[1][onset:onset + len(signals.far_alone)],
                            onset, onset + RATE * 3 // 4, refine=128) - onset
        echo_db = db(stretch_energy(plain[2], onset + echo_lag, (0, 9.5)),
                     stretch_energy(plain[1], onset, (0, 9.5)))
        self.rooms.append((delay, level, clicks, echo_lag / RATE * 1000, echo_db))
        results = {"plain": (plain, onset, problem)}
        if not self.unsupported:
            results["tool"] = (captured[1], onsets[1], problem)
        self.progress(f"{label}: the tool done (echo {echo_lag / 16:.1f} ms, {echo_db:.1f} dB)")
        for name, aec_args in (("module", None), ("tuned", TUNED_ARGS)):
            if self.module_problem:
                break
            try:
                module = load_echo_cancel(self.room, aec_args)
            except RuntimeError as error:
                self.module_problem = str(error)
                break
            try:
                captured, onsets, problem, _ = self.session(
                    [[tool, "--stream-both"]], EC_SINK, f"{label}, {VARIANTS[name]}")
            finally:
                unload_echo_cancel(self.room, module)
            results[name] = (captured[0], onsets[0], problem)
            self.progress(f"{label}: {VARIANTS[name]} done")
        stretches = ("convergence", "steady", "late")
        reference = {part: stretch_energy(plain[2], onset + echo_lag, getattr(signals, part))
                     for part in stretches}
        for name in VARIANTS:
            if name not in results:
                continue
            sources, own_onset, problem = results[name]
            mic = sources[2]
            erle = [db(reference[part], stretch_energy(mic, own_onset + echo_lag,
                                                       getattr(signals, part)))
                    for part in stretches]
            near = plain_near if name == "plain" else near_measures(signals, mic, own_onset)
            self.rows.append({"variant": name, "delay": delay, "level": level, "erle": erle,
                              "near": near, "problem": problem})


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", choices=("pulseaudio", "pipewire"), default="pulseaudio")
    parser.add_argument("--tool", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "default", "quillmere"))
    parser.add_argument("--delays", default="50,150,300", help="direct path delays, ms")
    parser.add_argument("--levels", default="-6,-20", help="direct path echo levels, dB")
    parser.add_argument("--cpu-rounds", type=int, default=3,
                        help="alternating rounds of the CPU measure (the medians are reported)")
    parser.add_argument("--cpu-only", action="store_true",
                        help="only the CPU measure, in the middle room")
    args = parser.parse_args()
    tool = os.path.abspath(args.tool)
    delays = [int(d) for d in args.delays.split(",")]
    levels = [float(v) for v in args.levels.split(",")]
    began = time.monotonic()
    # Unwinds the private server too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    def progress(text):
        print(f"[{time.monotonic() - began:4.0f} s] {text}", file=sys.stderr, flush=True)

    with tempfile.TemporaryDirectory(prefix="echo-bench-") as directory, \
            PrivateServer(kind=args.server, microphone=False) as server:
        bench = Bench(server, tool, directory, progress)
        for index, delay in enumerate([] if args.cpu_only else delays):
            bench.room.build(delay)
            time.sleep(1.5)  # the loopbacks settle
            if index == 0:
                bench.check_module()
            for level in levels:
                bench.run_room(delay, level)
        # CPU in the middle room.
        bench.room.build(delays[len(delays) // 2])
        bench.room.set_level(levels[0])
        time.sleep(1.5)
        # Alternating rounds, so a moment of a busy machine weighs on both alike.
        rounds = {}
        for _ in range(args.cpu_rounds):
            for options in (["--stream-both"], ["--stream-both", "--echo-cancel"]):
                if "--echo-cancel" in options and bench.unsupported:
                    continue
                seconds = cpu_run(server, bench.signals, [tool, *options])
                rounds.setdefault(" ".join(options), []).append(seconds)
                progress(f"CPU {' '.join(options)}: {seconds:.2f} s")
            seconds = peer_cpu_run(server, bench.signals)
            rounds.setdefault(PEER, []).append(seconds)
            progress(f"CPU {PEER}: {seconds:.2f} s")
        cpu = {name: statistics.median(values) for name, values in rounds.items()}
    report(args, bench, cpu, time.monotonic() - began)


def report(args, bench, cpu, elapsed):
    rows, rooms = bench.rows, bench.rooms
    print("$ " + " ".join([os.path.relpath(sys.argv[0])] + sys.argv[1:]))
    print(f"server: {args.server}; tool: {os.path.abspath(args.tool)}\n")

    def figure(value, digits=1):
        if value is None:
            return "n/a"
        if math.isinf(value):
            return "∞" if value > 0 else "-∞"
        return f"{value:.{digits}f}"

    tuned = {(r["delay"], r["level"]): r["erle"][1] for r in rows if r["variant"] == "tuned"}

    def marked(row, index, value, text):
        if row["variant"] != "tool":
            return text
        ok = {
            "erle": lambda: value >= 25 and value >= tuned.get((row["delay"], row["level"]),
                                                               -math.inf),
            "level": lambda: abs(value) <= 1,
            "corr": lambda: value >= 0.9,
        }[index]()
        return text + ("" if ok else " ✗")

    print("| variant | delay ms | echo dB | ERLE first 2 s | ERLE after 2 s | ERLE after 6 s | "
          "near alone dB | near alone corr | near alone corr, clean high-passed | "
          "double talk near dB | double talk corr | near drift ms |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    print("| target (option) | | | | ≥ 25, ≥ tuned module | | within ±1 | ≥ 0.9 | | | | |")
    for row in rows:
        erle_first, erle_steady, erle_late = row["erle"]
        near = row["near"]
        cells = [VARIANTS[row["variant"]] + (" †" if row["problem"] else ""),
                 str(row["delay"]), f"{row['level']:g}",
                 figure(erle_first), marked(row, "erle", erle_steady, figure(erle_steady)),
                 figure(erle_late)]
        if near is None:
            cells += ["n/a"] * 6
        else:
            (alone_level, alone_corr), (dt_level, dt_corr), high_passed_corr, drift = near
            cells += [marked(row, "level", alone_level, figure(alone_level)),
                      marked(row, "corr", alone_corr, figure(alone_corr, 3)),
                      figure(high_passed_corr, 3), figure(dt_level), figure(dt_corr, 3),
                      figure(drift)]
        print("| " + " | ".join(cells) + " |")
    problems = sorted({row["problem"] for row in rows if row["problem"]})
    if problems:
        print(f"\n† twice: {'; '.join(problems)} (a loaded machine?): not to be trusted")
    print("\nThe room, measured through the tool (asked: direct DELAY ms at the echo level, "
          f"reflection DELAY + {REFLECTION_MS} ms, {REFLECTION_DB:g} dB below):")
    print("| delay asked ms | echo asked dB | direct ms (clicks: median, range) | direct dB | "
          "reflection ms | reflection dB | direct ms (speech, during the run) | "
          "echo in the microphone dB (speech, both paths) |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for delay, level, clicks, speech_delay, echo_db in rooms:
        columns = list(zip(*clicks))
        print(f"| {delay} | {level:g} | {statistics.median(columns[0]):.1f} "
              f"({min(columns[0]):.1f}–{max(columns[0]):.1f}) | "
              f"{statistics.median(columns[1]):.1f} | {statistics.median(columns[2]):.1f} | "
              f"{statistics.median(columns[3]):.1f} | {speech_delay:.1f} | {echo_db:.1f} |")
    print()
    peer = cpu.get(PEER)
    for name, seconds in cpu.items():
        who = name if name == PEER else f"quillmere {name}"
        ratio = f"; {seconds / peer:.2f} × the peer's" if peer and name != PEER else ""
        print(f"CPU, {who}: {seconds:.2f} s per {CPU_SECONDS} s "
              f"({100 * seconds / CPU_SECONDS:.1f} % of one core{ratio}; "
              f"median of {args.cpu_rounds})")
    if "--stream-both --echo-cancel" in cpu:
        print("target with --echo-cancel: ≤ 3 % of one core")
    if bench.unsupported:
        print(f"--echo-cancel not measured: {bench.unsupported}")
    if bench.module_problem:
        print(f"module-echo-cancel not measured: {bench.module_problem}")
    print(f"\n{elapsed / 60:.1f} minutes")


if __name__ == "__main__":
    main()
