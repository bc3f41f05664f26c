#!/usr/bin/env python3
"""Echo cancellation in a table of rooms made of the sound server itself.

    bench/echo_cancel.py [--server pulseaudio|pipewire] [--tool build/default/quillmere]
                         [--rooms NAME|INDEX,...] [--variants tool,plain,module,tuned]
                         [--json PATH] [--cpu-rounds 3] [--cpu-seconds 20] [--cpu-only]
                         [--noise DBFS] [--steady-paths] [--keep DIR] [--list-rooms]
    bench/echo_cancel.py --replay DIR [--replay-options OPTIONS]

A room, on a private server (tests/private_server.py): a mono null sink "room", fed by loopbacks
from the monitor of the output (quillmere_test_out): the direct path (latency_msec=DELAY, at the
echo level) and one or two reflections (23 ms later at -8 dB; with two, also 70 ms later at
-12 dB); a mono remap of room.monitor, "room_mic", is the default source, so the echo follows what
the output really renders. Pink noise at -60 dBFS RMS (on the tool's 16 kHz samples; dBFS against
32768; --noise sets another level) plays into the room all the time from a player of its own, so
every microphone has a noise floor; its level at the microphone is checked (and the player's
volume corrected) once. Before each room is used, clicks played into the output measure, through
the tool, each path's delay and level in the microphone against the output; the loopbacks'
volumes are corrected until the direct path is within 0.3 dB of the asked level (PipeWire's
loopback sums the stereo monitor 3 dB up).
PulseAudio's loopback steers its rate all the time toward the latency asked, so there the echo's
delay moves by about 150 ppm through a run, as between speakers and a microphone on two clocks;
--steady-paths (adjust_time=0) keeps it where it settled, as on one sound card. PipeWire's
loopback never moves.

The table (--list-rooms prints it) has ten rooms, from 30 to 300 ms and from -6 to -26 dB, with
one or two reflections; each has its own far and near voices (espeak-ng voices of both sexes at
different speeds) and its own texts, so no two rooms hear the same speech. A room's track: the far
end alone, talking in four bursts of 1.5-3 s with pauses of 0.9-2 s (about 12 s; the first burst
ends before 2 s, the second starts after), then the near end alone (about 5 s), then both (double
talk, about 5 s). --rooms picks rows by name or index.

Variants, per room (--variants limits them; the uncancelled run always goes, as everyone's
reference):
  tool:   quillmere --stream-both --echo-cancel, and at the same time
  plain:  quillmere --stream-both (no cancellation);
  module: module-echo-cancel (webrtc, its defaults) between room_mic and the output, its source
          the default one, the far end played into its sink, captured with quillmere --stream-both;
  tuned:  the same module with analog_gain_control=0 digital_gain_control=0 extended_filter=1.
The module is first checked with aec_method=null: if its source does not carry the near end
intact, it is not measured (and the report says why). The near end starts playing once the far
end shows in the tool's system audio, so a module's sink that holds the far end back does not
bring the near end into the far end alone.

Everything is located by cross-correlation against the known signals, on the tool's clock
(sample n of either source is n / 16000 s after STARTED), in far-end time: 0 is the far end's
first word as the run's own system audio has it, plus the room's delay (measured on the speech)
in the microphone. Echo return loss enhancement over the bursts from 2 s on, each from 30 ms
before its first word to 300 ms after its echo's last reflection:
  ERLE       10 log10(E_mic / E_out): the uncancelled microphone's energy (plain run) over the
             cancelled output's, what a listener gets; the noise floor limits it.
  echo ERLE  10 log10((E_mic - N_mic) / (E_out - N_out)): each side less its noise, the noise's
             power measured in that same signal over the pauses between bursts (350 ms after an
             echo's last reflection until 50 ms before the next burst's echo). When the output's
             residual is within what the noise estimate can tell (E_out - N_out < 0.26 N_out,
             1 dB), the figure is a lower bound, "≥ X" with 0.26 N_out in place of the residual.
  t20        seconds from the far end's first word until the output, per 250 ms of far speech,
             stays 20 dB or more below the uncancelled microphone (plain ERLE); "t20 echo" the
             same on the noise-compensated energies, where a block whose echo is too weak to
             show 20 dB above the noise's uncertainty is not judged.
The near end: its level against the clean voice, and the normalized correlation with it over the
stretch, each half second aligned by cross-correlation to a fraction of a sample (following a
module whose resampler drifts; the drift is reported), alone and during double talk (there the
level is that of the clean voice's component in the output, which leaves the echo out); and
alone, the correlation with the clean voice high-passed as webrtc does first, which tells that
filter's share.

CPU, in the first room measured: the tool's user + system time per --cpu-seconds of
--stream-both, with and without --echo-cancel, and of a peer doing the plain capture (two parec,
the output's monitor and the microphone), all three capturing at once, while the far end talks
throughout (its utterances one after another) and while it talks half the time (2 s of them, 2 s
of silence); rounds with the patterns alternating; medians, and the median of each round's ratio
of the tool's to the peer's (what a busy moment of the machine cannot tilt). On PipeWire two
pw-record capture beside them too: parec's graph work is done in pipewire-pulse, pw-record's in its
own process as the tool's is, so the ratio to it is the like-for-like one. --cpu-only measures
that alone.

A loaded machine disturbs the room: a run whose system audio is not the far end intact (or whose
uncancelled microphone does not carry the near end intact) runs once more, and a room in which a
PulseAudio loopback grew its latency after underruns is built and measured again; rows still
disturbed are marked. --json writes every figure; progress goes to stderr. A full run, ten rooms,
four variants and the CPU, takes about 25 minutes.

--keep DIR keeps each room's uncancelled capture (system audio and microphone, as the tool placed
them) and the tool's output of the same run. --replay DIR needs no server: it runs
build/default/bench/echo_replay (the junction alone) on each kept room's capture and sets its
figures beside the tool's, so a change to the canceller meets the same recorded room every time;
--replay-options passes options on (--later SAMPLES meets the room at other delays).
"""
import argparse
import array
import json
import math
import operator
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import wave
from dataclasses import dataclass

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from private_server import MONITOR, SINK, PrivateServer  # noqa: E402

RATE = 16000  # the tool's
PLAY_RATE = 48000
ROOM = "room"
ROOM_MIC = "room_mic"
EC_SOURCE = "ec_mic"
EC_SINK = "ec_out"
TUNED_ARGS = "analog_gain_control=0 digital_gain_control=0 extended_filter=1"
PEER = "two parec (monitor and microphone)"
# On PipeWire parec's graph work (the stream's node, its buffers) is done in pipewire-pulse and
# charged to it, where a native client such as the tool does it in its own process: two pw-record
# capturing the same devices are the peer that pays what the tool pays.
NATIVE_PEER = "two pw-record (monitor and microphone)"
NOISE_DBFS = -60.0
NOISE_CLIENT = "echo-bench-noise"
FULL_SCALE = 32768

ONE = ((23, -8.0),)  # (ms after the direct path, dB below it)
TWO = ((23, -8.0), (70, -12.0))

# Far-end time, s.
ERLE_FROM = 2.0  # the first burst ends before it, the second starts after it
NEAR_GAP = 0.9  # from the far end alone's last word to the near end's first: a 300 ms echo and
# its reflections have died away by then, with room for a module's own delay
DOUBLE_GAP = 0.7  # from the near end alone's last word to double talk
TAIL = 0.3  # kept after an echo's last reflection in the ERLE stretches (a module's delay)
NOISE_AFTER = 0.35  # a pause's noise is taken from this long after an echo's last reflection...
NOISE_BEFORE = 0.05  # ...until this long before the next burst's echo
BLOCK = 0.25  # t20's blocks of far speech
ABOVE_NOISE = 10 ** 0.1 - 1  # 0.26: a residual under this share of the noise is not told from it

VARIANTS = {
    "tool": "quillmere --stream-both --echo-cancel",
    "plain": "quillmere --stream-both",
    "module": "module-echo-cancel webrtc, defaults",
    "tuned": "module-echo-cancel webrtc, tuned",
}


@dataclass(frozen=True)
class RoomPlan:
    name: str
    delay: int  # ms, the direct path
    level: float  # dB, the direct path
    reflections: tuple
    far: tuple  # (espeak-ng voice, words per minute)
    near: tuple
    far_bursts: tuple  # the far end alone, one burst each
    far_double: str  # the far end in double talk: longer than near_double
    near_alone: str
    near_double: str
    pauses: tuple  # s of silence after each burst but the last


ROOMS = [
    RoomPlan("150/-6", 150, -6.0, ONE, ("en-us", 160), ("en-gb+f3", 150),
             ("Good morning, everyone.",
              "The quarterly report shows that revenue grew.",
              "Every region did better than we had planned.",
              "We expect the new office to open in March."),
             "Next, let us look at the product roadmap for the coming year, and at the launch "
             "dates we agreed on last week with the sales team.",
             "Sorry to interrupt, but could you share the slides again? I missed the budget.",
             "I think the marketing numbers need another look before Friday, and the travel "
             "costs seem high to me.",
             (1.0, 1.6, 1.2)),
    RoomPlan("150/-20", 150, -20.0, ONE, ("en-gb+f2", 170), ("en+m3", 145),
             ("Hello there, team.",
              "The server migration finished on Sunday night.",
              "Two services needed a manual restart.",
              "Response times are down by a third."),
             "If anyone still depends on the old cluster, please tell me today, because after "
             "Thursday we cannot bring it back, not even for an hour.",
             "Quick question about the restart: was it the billing service or the search index?",
             "We still run a nightly export against the old cluster, so we need a few more "
             "days.",
             (1.3, 0.9, 1.8)),
    RoomPlan("300/-6", 300, -6.0, ONE, ("en+m3", 150), ("en-us+f2", 165),
             ("Right, let's begin.",
              "Our flight to Lisbon leaves at seven.",
              "Please bring your passports to the airport.",
              "The hotel is close to the conference centre."),
             "On Wednesday afternoon we have a free slot, so I suggest a walk through the old "
             "town, a visit to the tile museum, and coffee by the river.",
             "Do we need to print the boarding passes, or will the phone app be enough this "
             "time, do you think?",
             "I would rather stay at the hotel on Wednesday and prepare the workshop for "
             "Thursday morning.",
             (1.5, 1.0, 1.4)),
    RoomPlan("300/-26x2", 300, -26.0, TWO, ("en-us+f4", 175), ("en-gb-scotland", 155),
             ("Thanks for joining.",
              "The survey reached four thousand customers.",
              "Most of them like the new mobile app.",
              "Many asked for a dark mode and larger fonts."),
             "The next survey will go out in September, and this time we want to ask about "
             "pricing, delivery times, the help pages and the new checkout.",
             "Could we also ask whether people would pay for a family plan? Sales keep hearing "
             "that.",
             "Please keep the survey short, because the last one lost half of its readers "
             "after ten questions.",
             (1.1, 1.7, 0.9)),
    RoomPlan("30/-12", 30, -12.0, ONE, ("en-gb-x-rp", 140), ("en-us+f5", 170),
             ("Afternoon, all.",
              "The library will close for repairs in May.",
              "The roof needs new tiles and gutters.",
              "Books will move to the school hall."),
             "Volunteers who can help carry boxes on the first Saturday of May should write "
             "their names on the list by the front desk, with a phone number.",
             "Will the children's reading club go on in the school hall, or is it paused until "
             "the library opens again?",
             "I can bring my van on Saturday morning, and my brother will help us with all the "
             "heavy shelves.",
             (0.9, 1.4, 1.9)),
    RoomPlan("50/-6x2", 50, -6.0, TWO, ("en-029+f1", 165), ("en-us-nyc", 150),
             ("Okay, listen up.",
              "The recipe needs three cups of flour.",
              "Mix the butter and sugar until pale.",
              "Add the eggs one at a time."),
             "While the cake cools, whisk the cream with a little vanilla and sugar, and slice "
             "the strawberries thinly so that they lie flat on top.",
             "Should the butter be soft before we mix it, or can it come straight out of the "
             "fridge?",
             "I only have frozen strawberries, so maybe we could use a raspberry sauce on top "
             "instead.",
             (1.2, 2.0, 1.0)),
    RoomPlan("100/-16", 100, -16.0, ONE, ("en-us+m5", 185), ("en-gb+f4", 140),
             ("Let's get started.",
              "The new bus line opens on the first of June.",
              "It runs every ten minutes at rush hour.",
              "Night buses will stop near the station."),
             "The council would like to hear from people who live along the route, especially "
             "about the stops near the hospital, the market and the old brewery.",
             "Is there a plan for a stop at the university? Many students live over there.",
             "The market stop should move closer to the bridge, because the pavement there is "
             "very narrow.",
             (1.6, 1.1, 1.3)),
    RoomPlan("200/-20x2", 200, -20.0, TWO, ("en-gb+f1", 155), ("en-us+m4", 175),
             ("Welcome back, everybody.",
              "The garden project got its funding.",
              "We will plant fruit trees in the autumn.",
              "The pond needs a fence for safety."),
             "Next month we will hold a planting day for families, with tools, gloves and lunch "
             "provided, and a short talk about compost and bees.",
             "Can we add a small greenhouse? The tomatoes did badly last summer in the open beds.",
             "I know a carpenter who could build the fence quite cheaply, if we buy the wood "
             "ourselves.",
             (1.0, 1.3, 1.7)),
    RoomPlan("200/-6", 200, -6.0, ONE, ("en-gb-x-gbcwmd", 170), ("en-029+f2", 160),
             ("Morning, folks.",
              "The football season starts in two weeks.",
              "Training moves to Tuesday evenings.",
              "The new shirts arrive on Friday."),
             "For the first match we travel by coach, leaving the club house at nine, so please "
             "be there early with your boots and some water.",
             "Does the coach come back straight after the match, or do we stop somewhere for "
             "lunch on the way home?",
             "My daughter has a swimming lesson on Tuesday evenings, so she may come a little "
             "late to training.",
             (1.4, 0.9, 1.5)),
    RoomPlan("50/-26", 50, -26.0, ONE, ("en-gb-x-gbclan+m2", 150), ("en-us+f1", 180),
             ("Hi, it's me again.",
              "The printer on the third floor is broken.",
              "A technician will come on Monday.",
              "Please use the one near the kitchen."),
             "If you need large posters for the open day, send them to the print shop in town "
             "before Wednesday, and ask for the school discount.",
             "Who has the password for colour printing? I need to print all the charts for the "
             "board meeting tomorrow.",
             "The print shop closes early on Wednesdays, so we should send them the posters on "
             "Tuesday morning.",
             (1.7, 1.2, 1.0)),
]


# --- Signals -------------------------------------------------------------------------------------

def speak(directory, voice, speed, text):
    """One utterance as 16 kHz s16 samples, peaks at -6 dBFS, no dither (so files repeat), trimmed
    to its first and last 10 ms above -50 dBFS: a burst's ends are its words'."""
    wav = os.path.join(directory, "utterance.wav")
    raw = os.path.join(directory, "utterance.raw")
    subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-w", wav, text], check=True)
    subprocess.run(["sox", "-D", wav, "-t", "raw", "-e", "signed-integer", "-b", "16", "-c", "1",
                    "-r", str(RATE), raw, "norm", "-6"], check=True)
    with open(raw, "rb") as f:
        samples = array.array("h", f.read())
    block = RATE // 100
    loud = (FULL_SCALE * 10 ** (-50 / 20)) ** 2 * block
    active = [i for i in range(0, len(samples), block) if energy(samples, i, i + block) > loud]
    if not active:
        raise RuntimeError(f"espeak-ng said nothing for {text!r}")
    return samples[active[0]:active[-1] + block]


def place(track, samples, start):
    at = round(start * RATE)
    if at + len(samples) > len(track):
        track.frombytes(bytes(2 * (at + len(samples) - len(track))))
    track[at:at + len(samples)] = samples
    return start + len(samples) / RATE


def to_player_file(directory, name, samples, channels, kind="h"):
    """16 kHz samples (s16, or float for "f") as 48 kHz float32 for pacat: band-limited below
    8 kHz already, so the tool's 16 kHz is the track itself."""
    raw16 = os.path.join(directory, name + ".16k.raw")
    raw48 = os.path.join(directory, name + ".48k.raw")
    with open(raw16, "wb") as f:
        f.write(samples.tobytes())
    encoding = ["-e", "signed-integer", "-b", "16"] if kind == "h" else \
        ["-e", "floating-point", "-b", "32"]
    subprocess.run(["sox", "-D", "-t", "raw", *encoding, "-c", "1", "-r", str(RATE), raw16,
                    "-t", "raw", "-e", "floating-point", "-b", "32", "-c", str(channels),
                    "-r", str(PLAY_RATE), raw48], check=True)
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


def pink_noise(seconds, dbfs, seed=1):
    """Pink noise (Kellet's filter on Gaussian white noise, then a 20 Hz high-pass so that the
    level is in the band a voice uses) at `dbfs` RMS, as 16 kHz float samples in s16's scale
    divided by 32768."""
    rng = random.Random(seed)
    b0 = b1 = b2 = b3 = b4 = b5 = b6 = 0.0
    pink = array.array("d")
    for _ in range(round((seconds + 1) * RATE)):
        white = rng.gauss(0.0, 1.0)
        b0 = 0.99886 * b0 + white * 0.0555179
        b1 = 0.99332 * b1 + white * 0.0750759
        b2 = 0.96900 * b2 + white * 0.1538520
        b3 = 0.86650 * b3 + white * 0.3104856
        b4 = 0.55000 * b4 + white * 0.5329522
        b5 = -0.7616 * b5 - white * 0.0168980
        pink.append(b0 + b1 + b2 + b3 + b4 + b5 + b6 + white * 0.5362)
        b6 = white * 0.115926
    # A Butterworth high-pass at 20 Hz (the audio EQ cookbook's biquad).
    w = 2 * math.pi * 20 / RATE
    alpha = math.sin(w) / math.sqrt(2)
    a0 = 1 + alpha
    b = [(1 + math.cos(w)) / 2 / a0, -(1 + math.cos(w)) / a0, (1 + math.cos(w)) / 2 / a0]
    a = [-2 * math.cos(w) / a0, (1 - alpha) / a0]
    x1 = x2 = y1 = y2 = 0.0
    out = array.array("f", bytes(4 * len(pink)))
    for i, x in enumerate(pink):
        y = b[0] * x + b[1] * x1 + b[2] * x2 - a[0] * y1 - a[1] * y2
        x2, x1, y2, y1 = x1, x, y1, y
        out[i] = y
    # The filters' start settles within a second; the loop is the rest.
    out = out[RATE:]
    rms = math.sqrt(sum(v * v for v in out) / len(out))
    gain = 10 ** (dbfs / 20) / rms
    return array.array("f", (v * gain for v in out))


class Signals:
    """One room's far and near ends: the tracks (16 kHz; 0 is the far end's first word), their
    player files, and the stretches the measures take (s of far-end time)."""

    def __init__(self, directory, plan):
        os.makedirs(directory, exist_ok=True)
        self.plan = plan
        far_voice, far_speed = plan.far
        near_voice, near_speed = plan.near
        self.far = array.array("h")
        self.near = array.array("h")
        self.utterances = []  # the far end's, for the CPU's tracks
        self.bursts = []
        at = 0.0
        for index, text in enumerate(plan.far_bursts):
            samples = speak(directory, far_voice, far_speed, text)
            self.utterances.append(samples)
            if index == 1:
                at = max(at, ERLE_FROM + 0.05)
            end = place(self.far, samples, at)
            length = end - at
            if index == 0 and end > ERLE_FROM - 0.05:
                raise RuntimeError(f"{plan.name}: the first burst {text!r} lasts {length:.2f} s; "
                                   f"it must end before {ERLE_FROM - 0.05:g} s")
            if not 1.0 <= length <= 3.3:
                raise RuntimeError(f"{plan.name}: the burst {text!r} lasts {length:.2f} s")
            self.bursts.append((at, end))
            if index < len(plan.pauses):
                at = end + plan.pauses[index]
        far_alone_end = self.bursts[-1][1]
        near_start = far_alone_end + NEAR_GAP
        samples = speak(directory, near_voice, near_speed, plan.near_alone)
        near_alone_end = place(self.near, samples, near_start)
        self.near_alone_window = (near_start - 0.1, near_alone_end + 0.15)
        double_start = near_alone_end + DOUBLE_GAP
        samples = speak(directory, far_voice, far_speed, plan.far_double)
        self.utterances.append(samples)
        far_end = place(self.far, samples, double_start)
        samples = speak(directory, near_voice, near_speed, plan.near_double)
        near_end = place(self.near, samples, double_start + 0.3)
        if min(self.near_alone_window[1] - self.near_alone_window[0],
               near_end + 0.15 - (double_start + 0.2)) < 5.0:
            raise RuntimeError(f"{plan.name}: the near end alone or double talk is under 5 s")
        if far_end < near_end + 0.5:
            raise RuntimeError(f"{plan.name}: the far end stops talking {near_end - far_end:.2f} "
                               f"s before the end of double talk")
        self.double_talk_window = (double_start + 0.2, near_end + 0.15)
        length = round((max(far_end, near_end) + 0.4) * RATE)
        for track in (self.far, self.near):
            track.frombytes(bytes(2 * (length - len(track))))
        # The far end in stereo, as a player would send it; the near end in mono, as the mono
        # room takes it: PipeWire would sum a stereo one 3 dB louder.
        self.far_file = to_player_file(directory, "far", self.far, 2)
        self.near_file = to_player_file(directory, "near", self.near, 1)
        # The stretches. An echo lasts until its last reflection.
        last = max(ms for ms, _ in plan.reflections) / 1000
        self.far_alone = self.far[:round((far_alone_end + 0.1) * RATE)]
        self.speech = [(start - 0.03, end + last + 0.05) for start, end in self.bursts]
        self.erle = [(start - 0.03, end + last + TAIL) for start, end in self.bursts
                     if start >= ERLE_FROM]
        self.pauses = [(end + last + NOISE_AFTER, following - NOISE_BEFORE)
                       for (_, end), (following, _) in zip(self.bursts, self.bursts[1:])]
        if any(end - start < 0.25 for start, end in self.pauses):
            raise RuntimeError(f"{plan.name}: a pause is too short to measure the noise in")
        blocks = []
        for start, end in self.bursts:
            for at in range(round(start * RATE), round(end * RATE), round(BLOCK * RATE)):
                blocks.append((at, min(at + round(BLOCK * RATE), round(end * RATE))))
        loudest = max(energy(self.far, *block) for block in blocks)
        # Far speech: blocks of pauses between words, 17 dB under the loudest, are left out.
        self.blocks = [(start / RATE, end / RATE) for start, end in blocks
                       if end - start >= RATE // 10
                       and energy(self.far, start, end) >= loudest / 50]
        start, end = (round(t * RATE) for t in self.near_alone_window)
        self.near_alone = self.near[start:end]
        self.near_alone_file = to_player_file(directory, "near-alone", self.near_alone, 1)
        self.near_alone_high_passed = webrtc_high_pass(self.near_alone)
        self.directory = directory
        self.cpu_files = None

    def cpu_tracks(self):
        """The far end for the CPU's patterns: its utterances one after another (0.12 s apart),
        and the same cut into 2 s pieces with 2 s of silence after each (20 ms fades)."""
        if self.cpu_files is None:
            gap = array.array("h", bytes(2 * round(0.12 * RATE)))
            throughout = array.array("h")
            for samples in self.utterances:
                throughout.extend(samples)
                throughout.extend(gap)
            piece, fade = 2 * RATE, RATE // 50
            half = array.array("h")
            for at in range(0, len(throughout), piece):
                chunk = throughout[at:at + piece]
                for i in range(min(fade, len(chunk))):
                    chunk[i] = round(chunk[i] * i / fade)
                    chunk[-1 - i] = round(chunk[-1 - i] * i / fade)
                half.extend(chunk)
                half.frombytes(bytes(2 * piece))
            self.cpu_files = {
                "throughout": to_player_file(self.directory, "cpu-throughout", throughout, 2),
                "half the time": to_player_file(self.directory, "cpu-half", half, 2)}
        return self.cpu_files


# --- Arithmetic ----------------------------------------------------------------------------------

def dot(a, b):
    return sum(map(operator.mul, a, b))


def energy(a, start, end):
    piece = a[max(0, start):max(0, end)]
    return sum(map(operator.mul, piece, piece))


def envelope(a, block, smooth=5):
    """Mean absolute value per block, averaged over `smooth` blocks around it (a voice's pitch
    would otherwise ripple through it and make lags a pitch period apart look alike), less its
    mean: correlates on loudness, not on DC."""
    values = [sum(map(abs, a[i:i + block])) / block for i in range(0, len(a) - block + 1, block)]
    half = smooth // 2
    sums = [0.0]
    for v in values:
        sums.append(sums[-1] + v)
    values = [(sums[min(len(values), i + half + 1)] - sums[max(0, i - half)]) / smooth
              for i in range(len(values))]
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


def dbfs(power):
    """A mean power per sample in dBFS (RMS against 32768)."""
    return 10 * math.log10(power / FULL_SCALE ** 2) if power > 0 else -math.inf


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
            # os.kill, not send_signal: that polls first, and a process that has already ended
            # would be reaped there with its CPU figures.
            os.kill(self.process.pid, signal.SIGTERM)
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


class NoisePlayer:
    """The room's noise: a pacat into the room, fed its loop from a thread until stop()."""

    def __init__(self, server, path):
        with open(path, "rb") as f:
            self.sound = f.read()
        self.server = server
        self.gain_db = 0.0
        self.process = subprocess.Popen(
            ["pacat", "--playback", "--raw", "--format=float32le", f"--rate={PLAY_RATE}",
             "--channels=1", "-d", ROOM, f"--client-name={NOISE_CLIENT}"],
            stdin=subprocess.PIPE, stderr=subprocess.DEVNULL, env=server.environ())
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._feed, daemon=True)
        self.thread.start()

    def _feed(self):
        step = 4 * PLAY_RATE // 10
        try:
            while not self.stopping.is_set():
                for at in range(0, len(self.sound), step):
                    # pacat reads only as fast as the room plays: this blocks at its pace.
                    self.process.stdin.write(self.sound[at:at + step])
                    if self.stopping.is_set():
                        break
        except (BrokenPipeError, ValueError):
            pass

    def set_gain(self, gain_db):
        deadline = time.monotonic() + 10
        while True:
            inputs = json.loads(self.server.pactl("-f", "json", "list", "sink-inputs"))
            found = [entry["index"] for entry in inputs
                     if entry.get("properties", {}).get("application.name") == NOISE_CLIENT]
            if found:
                break
            if time.monotonic() > deadline:
                raise RuntimeError("the noise's player did not appear")
            time.sleep(0.1)
        self.gain_db = gain_db
        self.server.pactl("set-sink-input-volume", str(found[0]), f"{10 ** (gain_db / 20):.6f}")

    def stop(self):
        self.stopping.set()
        self.process.terminate()
        self.process.wait()
        self.thread.join()
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass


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
    def __init__(self, server, steady=False):
        self.server = server
        # PulseAudio's loopback steers its rate all the time to bring its latency to the one
        # asked, so the echo's delay moves (about 150 ppm, 2 ms in 12 s): a room whose speakers
        # and microphone are on two clocks. adjust_time=0 leaves it where it settled, as one
        # sound card's speakers and microphone are. PipeWire's loopback never moves.
        self.steady = steady and server.kind == "pulseaudio"
        self.pactl("load-module", "module-null-sink", f"sink_name={ROOM}", "format=float32le",
                   f"rate={PLAY_RATE}", "channels=1")
        self.paths = []  # [module index, its sink-input's index, dB below the direct path]
        # Mono like the room: PipeWire would otherwise make it stereo, and sum it back 3 dB up.
        self.pactl("load-module", "module-remap-source", f"master={ROOM}.monitor",
                   f"source_name={ROOM_MIC}", "channels=1", "channel_map=mono")
        self.pactl("set-default-source", ROOM_MIC)
        self.correction = 0.0  # dB, found by the click test, kept from room to room

    def pactl(self, *arguments):
        try:
            return self.server.pactl(*arguments)
        except subprocess.CalledProcessError as error:
            raise RuntimeError(f"pactl {' '.join(arguments)}: {error.stderr.strip()}") from None

    def build(self, plan):
        self.remove()
        for offset_ms, offset_db in ((0, 0.0),) + plan.reflections:
            module = self.pactl("load-module", "module-loopback", f"source={MONITOR}",
                                f"sink={ROOM}", f"latency_msec={plan.delay + offset_ms}",
                                "channels=1", "source_dont_move=true",
                                "sink_dont_move=true",
                                *(["adjust_time=0"] if self.steady else [])).strip()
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
        self.set_level(plan.level)

    def set_level(self, level_db):
        for _, sink_input, offset_db in self.paths:
            factor = 10 ** ((level_db + offset_db + self.correction) / 20)
            self.pactl("set-sink-input-volume", sink_input, f"{factor:.6f}")

    def remove(self):
        for module, _, _ in self.paths:
            self.pactl("unload-module", module)
        self.paths = []


def click_test(server, tool, directory, reflections, noise_power, count=6, every=0.6):
    """Per click: the direct path's delay (ms) and level (dB) in the tool's microphone against
    the click in its system audio, then each reflection's, found within 12 ms of where it was
    asked. The noise's energy (`noise_power` per sample) is taken out of each level. The first
    click is not counted: a loopback may still be starting."""
    capture = Tool([tool, "--stream-both"], server.environ())
    capture.wait_started()
    player = play(server, clicks_file(directory, count, every), SINK)
    player.wait()
    time.sleep(0.6)
    capture.stop()
    sources = capture.sources()
    system, mic = sources[1], sources[2]
    half = RATE // 500  # 2 ms either side of a peak

    def level(at, click):
        return db(energy(mic, at - half, at + half) - noise_power * 2 * half, click)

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
        measured = [(direct - peak) / RATE * 1000, level(direct, click)]
        for offset_ms, _ in reflections:
            low = direct + (offset_ms - 12) * RATE // 1000
            near = mic[low:low + 24 * RATE // 1000]
            reflection = max(range(len(near)), key=lambda i: abs(near[i])) + low
            measured += [(reflection - peak) / RATE * 1000, level(reflection, click)]
        found.append(tuple(measured))
        at = peak + round(0.5 * every * RATE)
    if len(found) < 2:
        raise RuntimeError("the click test found no clicks in the tool's system audio")
    return found[1:]


# --- One session ---------------------------------------------------------------------------------

def session(server, signals, argvs, far_sink):
    """The tools in `argvs` at once; after all have started, the far end into `far_sink`, and the
    near end into the room once the far end shows in the first tool's system audio (a module's
    sink holds it back). Returns each tool's sources."""
    tools = [Tool(argv, server.environ()) for argv in argvs]
    try:
        for tool in tools:
            tool.wait_started()
        # Well after every tool's first sample: within a chunk of STARTED, a far end's start
        # could fall before it.
        time.sleep(0.3)
        players = [play(server, signals.far_file, far_sink)]
        seen, deadline = 0, time.monotonic() + 3
        while time.monotonic() < deadline:
            system = tools[0].sources()[1]
            if any(abs(v) > 1000 for v in system[seen:]):
                break
            seen = len(system)
            time.sleep(0.01)
        players.append(play(server, signals.near_file, ROOM, channels=1))
        for player in players:
            player.wait()
        time.sleep(0.8)
    finally:
        for tool in tools:
            tool.stop()
    return [tool.sources() for tool in tools]


def far_onset(signals, system):
    """Where the far end's track starts in the tool's system audio (its first 4 s are enough)."""
    return find_lag(system, signals.far[:4 * RATE], 0, 2 * RATE, refine=128)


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
    None; `guess` is where the far end's track starts in `mic`'s run: the near end starts a
    little after the far end shows, so its track's start is found from half a second before
    that to a second after. In double talk the level is that of the clean voice's component (its
    projection on the clean voice), which leaves the echo out."""
    first = round(signals.near_alone_window[0] * RATE)
    lag = find_lag(mic, signals.near_alone, guess + first - RATE // 2, guess + first + RATE,
                   refine=48) - first
    results, lags = [], []
    for window in (signals.near_alone_window, signals.double_talk_window):
        start, end = (round(t * RATE) for t in window)
        clean = signals.near[start:end]
        tracked = tracked_correlation(mic, clean, start + lag)
        if tracked is None:
            return None
        corr, cross, out_energy, stretch_lags = tracked
        lags += [at - start for at in stretch_lags]
        clean_energy = dot(clean, clean)
        if window is signals.near_alone_window:
            level = db(out_energy, clean_energy)
        else:
            level = 20 * math.log10(cross / clean_energy) if cross > 0 else -math.inf
        results.append((level, corr))
    high_passed = tracked_correlation(mic, signals.near_alone_high_passed, first + lag)
    results.append(high_passed[0] if high_passed else None)
    results.append((max(lags) - min(lags)) / RATE * 1000 if lags else None)
    return results


def stretches_energy(samples, at, stretches):
    """Energy and length (samples) over stretches of far-end time (s), 0 being sample `at`."""
    total = length = 0
    for start, end in stretches:
        first, last = at + round(start * RATE), at + round(end * RATE)
        total += energy(samples, first, last)
        length += last - first
    return total, length


def echo_figures(signals, mic, mic_at, out, out_at):
    """What a canceller's output `out` keeps of the uncancelled microphone's echo, each located
    at its far end's time 0 plus the room's delay: {"erle", "echo_erle", "echo_erle_bound",
    "t20", "t20_echo", "noise_mic_dbfs", "noise_out_dbfs", "bursts"}."""
    noise_mic = stretches_energy(mic, mic_at, signals.pauses)
    noise_out = stretches_energy(out, out_at, signals.pauses)
    noise_mic, noise_out = noise_mic[0] / noise_mic[1], noise_out[0] / noise_out[1]

    def figures(stretches):
        e_mic, length = stretches_energy(mic, mic_at, stretches)
        e_out, _ = stretches_energy(out, out_at, stretches)
        echo = e_mic - noise_mic * length
        residual = e_out - noise_out * length
        floor = ABOVE_NOISE * noise_out * length
        return e_mic, e_out, echo, residual, floor

    e_mic, e_out, echo, residual, floor = figures(signals.erle)
    bound = residual < floor
    result = {"erle": db(e_mic, e_out),
              "echo_erle": db(echo, floor if bound else residual) if echo > 0 else None,
              "echo_erle_bound": bound,
              "noise_mic_dbfs": dbfs(noise_mic), "noise_out_dbfs": dbfs(noise_out),
              "bursts": []}
    for stretch in signals.erle:
        e_mic, e_out, echo, residual, floor = figures([stretch])
        result["bursts"].append({
            "from": stretch[0], "to": stretch[1], "erle": db(e_mic, e_out),
            "echo_erle": db(echo, max(residual, floor)) if echo > 0 else None,
            "echo_erle_bound": residual < floor})
    # Per block of far speech: passes (True), fails (False) or cannot tell (None).
    plain, compensated = [], []
    for start, end in signals.blocks:
        e_mic, e_out, echo, residual, floor = figures([(start, end)])
        plain.append(e_mic >= 100 * e_out)
        if residual > max(echo / 100, floor):
            compensated.append(False)
        elif max(residual, floor) <= echo / 100:
            compensated.append(True)
        else:
            compensated.append(None)
    result["t20"] = settled(signals.blocks, plain)
    result["t20_echo"] = settled(signals.blocks, compensated)
    return result


def settled(blocks, verdicts):
    """The start (s) of the first block from which no judged block fails, "never" if the last
    judged one fails, None if none was judged."""
    judged = [(block[0], verdict) for block, verdict in zip(blocks, verdicts)
              if verdict is not None]
    if not judged:
        return None
    if not judged[-1][1]:
        return "never"
    since = judged[-1][0]
    for start, verdict in reversed(judged):
        if not verdict:
            break
        since = start
    return since


def write_wav(path, samples):
    with wave.open(path, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(RATE)
        f.writeframes(samples.tobytes())


def read_wav(path):
    with wave.open(path, "rb") as f:
        return array.array("h", f.readframes(f.getnframes()))


def keep_room(directory, index, plain, onset, echo_lag, tool):
    """The uncancelled capture of a room (system audio and microphone, as the tool placed them),
    the tool's cancelled microphone of the same run, and where the far end starts in each."""
    stem = os.path.join(directory, f"room{index}")
    write_wav(stem + ".far.wav", plain[1])
    write_wav(stem + ".mic.wav", plain[2])
    meta = {"room": ROOMS[index].name, "index": index, "onset": onset, "echo_lag": echo_lag}
    if tool:
        write_wav(stem + ".tool.wav", tool[0][2])
        meta["tool_onset"] = tool[1]
    with open(stem + ".json", "w") as f:
        json.dump(meta, f)


def replay_cells(signals, mic, meta, cancelled, onset):
    """A cancelled microphone of a kept room: its echo ERLE cell (t20 echo) and near end cell."""
    row = echo_figures(signals, mic, meta["onset"] + meta["echo_lag"], cancelled,
                       onset + meta["echo_lag"])
    bound = "≥ " if row["echo_erle_bound"] else ""
    near = near_measures(signals, cancelled, onset)
    return (f"{bound}{figure(row['echo_erle'])} ({figure(row['t20_echo'], 2)})",
            "n/a" if near is None else
            f"{near[0][0]:+.1f}/{near[0][1]:.2f}, {near[1][0]:+.1f}/{near[1][1]:.2f}")


def replay(directory, program, options):
    """The kept rooms of `directory` cancelled again by `program` (bench/echo_replay) on their
    uncancelled capture, against what the tool made of the same run: no server needed, and the
    same input every time."""
    if not os.access(program, os.X_OK):
        raise SystemExit(f"{program}: not built (cmake --build build/default --target "
                         "echo_replay)")
    kept = sorted(name for name in os.listdir(directory) if name.endswith(".json"))
    if not kept:
        raise SystemExit(f"{directory}: no kept rooms (bench/echo_cancel.py --keep makes them)")
    print("| room | echo delay ms | tool: echo ERLE (t20 echo) | replay: echo ERLE (t20 echo) | "
          "tool: near alone / double | replay: near alone / double | replay's hold |")
    print("|---|---:|---:|---:|---|---|---:|")
    with tempfile.TemporaryDirectory(prefix="echo-replay-") as scratch:
        for name in kept:
            with open(os.path.join(directory, name)) as f:
                meta = json.load(f)
            stem = os.path.join(directory, name[:-len(".json")])
            signals = Signals(os.path.join(scratch, name), ROOMS[meta["index"]])
            out_path = os.path.join(scratch, name + ".out.wav")
            done = subprocess.run([program, stem + ".far.wav", stem + ".mic.wav", out_path,
                                   *options], capture_output=True, text=True)
            if done.returncode != 0:
                raise SystemExit(done.stderr.strip() or f"{program} failed on {stem}")
            mic = read_wav(stem + ".mic.wav")
            tool = (replay_cells(signals, mic, meta, read_wav(stem + ".tool.wav"),
                                 meta["tool_onset"])
                    if "tool_onset" in meta else ("n/a", "n/a"))
            again = replay_cells(signals, mic, meta, read_wav(out_path), meta["onset"])
            hold = done.stdout.strip().splitlines()[-1].removeprefix("hold ")
            print(f"| {meta['room']} | {meta['echo_lag'] / RATE * 1000:.1f} | {tool[0]} | "
                  f"{again[0]} | {tool[1]} | {again[1]} | {hold} |", flush=True)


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


def far_end_playing(server, path):
    """Plays `path` into the output over and over until the returned event is set."""
    stopping = threading.Event()

    def loop():
        while not stopping.is_set():
            player = play(server, path, SINK)
            while player.poll() is None:
                if stopping.wait(0.1):
                    player.terminate()
            player.wait()

    thread = threading.Thread(target=loop, daemon=True)
    thread.start()
    return stopping, thread


def peer_recorders(server, native):
    """Two plain captures in the devices' own formats with 20 ms of latency, as the tool asks
    for them: parec, or (native, PipeWire only) pw-record."""
    if not native:
        return [subprocess.Popen(["parec", "--raw", "--latency-msec=20", f"--device={device}"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 env=server.environ())
                for device in (MONITOR, ROOM_MIC)]
    common = ["pw-record", "--rate", "48000", "--format", "f32", "--latency", "20ms"]
    argvs = [common + ["--channels", "2", "--target", SINK, "-P", "{ stream.capture.sink = true }",
                       "-"],
             common + ["--channels", "1", "--target", ROOM_MIC, "-"]]
    return [subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             env=server.environ()) for argv in argvs]


def cpu_round(server, path, tool_argvs, seconds):
    """CPU seconds (user + system) of each tool in `tool_argvs` and of each peer (two parec; on
    PipeWire two pw-record as well), all capturing at once over `seconds` while `path` plays: a
    busy moment of this shared machine then weighs on them alike."""
    tools = [Tool(argv, server.environ()) for argv in tool_argvs]
    peers = {PEER: peer_recorders(server, native=False)}
    if server.kind == "pipewire":
        peers[NATIVE_PEER] = peer_recorders(server, native=True)
    try:
        for tool in tools:
            tool.wait_started()
    except RuntimeError:
        # None of them is left running behind the error.
        for tool in tools:
            tool.stop()
        for recorders in peers.values():
            for recorder in recorders:
                recorder.terminate()
                recorder.wait()
        raise
    stopping, thread = far_end_playing(server, path)
    time.sleep(seconds)
    used = []
    for tool in tools:
        usage = tool.stop()
        used.append(usage.ru_utime + usage.ru_stime)
    peer_used = {}
    for name, recorders in peers.items():
        peer_used[name] = 0.0
        for recorder in recorders:
            os.kill(recorder.pid, signal.SIGTERM)  # as Tool.stop does
            _, _, usage = os.wait4(recorder.pid, 0)
            recorder.returncode = 0
            peer_used[name] += usage.ru_utime + usage.ru_stime
    stopping.set()
    thread.join()
    return used, peer_used


# --- The bench -----------------------------------------------------------------------------------

class Bench:
    def __init__(self, server, tool, directory, variants, progress, steady=False, keep=None):
        self.server, self.tool, self.directory, self.progress = server, tool, directory, progress
        self.variants = variants
        self.keep = keep  # where each room's captures are kept, if anywhere
        self.room = Room(server, steady)
        progress("pink noise")
        noise = pink_noise(10.0, NOISE_DBFS)
        self.noise = NoisePlayer(server, to_player_file(directory, "noise", noise, 1, kind="f"))
        self.noise_level = None  # dBFS at the microphone, once measured
        self.noise_power = 10 ** (NOISE_DBFS / 10) * FULL_SCALE ** 2
        self.unsupported = echo_cancel_support(tool, server)
        self.module_problem = None
        self.rooms = []  # a dict per room measured
        progress(f"--echo-cancel: {self.unsupported or 'taken'}")

    def close(self):
        self.noise.stop()

    def signals(self, index, plan):
        self.progress(f"{plan.name}: speech ({plan.far[0]} and {plan.near[0]})")
        return Signals(os.path.join(self.directory, f"room{index}"), plan)

    def check_noise(self):
        """The noise's level in the microphone, as the tool gets it; the player's volume is
        corrected once if it is more than 0.5 dB off."""
        for attempt in (1, 2):
            capture = Tool([self.tool, "--stream-both"], self.server.environ())
            capture.wait_started()
            time.sleep(3.0)
            capture.stop()
            mic = capture.sources()[2]
            piece = mic[RATE // 2:]
            power = energy(piece, 0, len(piece)) / max(1, len(piece))
            self.noise_level = dbfs(power)
            self.progress(f"noise in the microphone: {self.noise_level:.2f} dBFS")
            error = self.noise_level - NOISE_DBFS
            if abs(error) <= 0.5 or attempt == 2:
                break
            self.noise.set_gain(self.noise.gain_db - error)
        self.noise_power = power

    def check_module(self, signals):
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
            play(self.server, signals.near_alone_file, ROOM, channels=1).wait()
            time.sleep(0.5)
            capture.stop()
        finally:
            unload_echo_cancel(self.room, module)
        mic = capture.sources()[2]
        clean = signals.near_alone
        at = find_lag(mic, clean, 0, 2 * RATE)
        tracked = tracked_correlation(mic, clean, at)
        corr = tracked[0] if tracked else 0.0
        self.progress(f"module-echo-cancel with aec_method=null: near end correlation {corr:.3f}")
        if corr < 0.9:
            self.module_problem = (
                f"its source does not carry the microphone intact: with aec_method=null (no "
                f"cancelling) the near end alone comes out with a correlation of {corr:.2f} "
                f"with the clean voice")
            if "aec.method is not supported" in self.server.log():
                self.module_problem += (
                    " (this server ignores aec_method and says so in its log: it ran its webrtc "
                    "canceller, with no far end)")

    def calibrate(self, plan):
        """Sets the echo level; corrects the loopbacks' volumes by what the clicks measure
        (PipeWire sums a stereo monitor into mono at -3 dB, so its echo comes 3 dB louder)."""
        self.room.set_level(plan.level)
        clicks = click_test(self.server, self.tool, self.directory, plan.reflections,
                            self.noise_power)
        error = statistics.median(c[1] for c in clicks) - plan.level
        if abs(error) > 0.3:
            self.room.correction -= error
            self.room.set_level(plan.level)
            clicks = click_test(self.server, self.tool, self.directory, plan.reflections,
                                self.noise_power)
        return clicks

    def session(self, signals, argvs, far_sink, label):
        """session(), and where the far end starts in each tool's system audio. A run whose
        system audio is not the far end intact (or, for the uncancelled microphone, whose near end
        is not) had a starved server or room; it runs once more. Returns (sources, onsets,
        what was wrong with the second one too or None, and with the far end into the output, the
        first tool's near_measures)."""
        for attempt in (1, 2):
            captured = session(self.server, signals, argvs, far_sink)
            onsets = [far_onset(signals, sources[1]) for sources in captured]
            problem = None
            near = None
            for sources, onset in zip(captured, onsets):
                corr = whole_correlation(sources[1], signals.far, onset)
                if corr < 0.97:
                    problem = f"system audio matched the far end to {corr:.3f} only"
            if far_sink == SINK and not problem:
                near = near_measures(signals, captured[0][2], onsets[0])
                # The near end alone only: in double talk the echo, and the tool's own steering
                # of the microphone's rate, take from the correlation too.
                if near is None or near[0][1] < 0.98 or abs(near[0][0]) > 1:
                    problem = "the uncancelled microphone did not carry the near end intact"
            if not problem:
                break
            self.progress(f"{label}: {problem}" + (", once more" if attempt == 1 else ""))
        return captured, onsets, problem, near

    def loopback_growths(self):
        """How often PulseAudio's loopbacks have said they grew their latency after underruns
        (a loaded machine): the room's delay is then no longer the one measured."""
        return self.server.log().count("Too many underruns, increasing latency")

    def run_room(self, plan, signals):
        """Calibrates and measures one room; again, in a room built afresh, if a loopback grew its
        latency meanwhile."""
        for attempt in (1, 2):
            growths = self.loopback_growths()
            measured = self.measure(plan, signals, self.calibrate(plan))
            if self.loopback_growths() == growths:
                break
            problem = "a loopback grew its latency after underruns"
            if attempt == 2:
                for row in measured["variants"].values():
                    row["problem"] = row["problem"] or problem
                break
            self.progress(f"{plan.name}: {problem}; again in a new room")
            self.room.build(plan)
            time.sleep(1.5)
        self.rooms.append(measured)

    def measure(self, plan, signals, clicks):
        """The variants in the room as it is; returns the room's figures."""
        tool, label = self.tool, plan.name
        argvs = [[tool, "--stream-both"]]
        if "tool" in self.variants and not self.unsupported:
            argvs.append([tool, "--stream-both", "--echo-cancel"])
        captured, onsets, problem, plain_near = self.session(signals, argvs, SINK, label)
        plain, onset = captured[0], onsets[0]
        # The far end as the output played it against the microphone: the direct path's delay.
        echo_lag = find_lag(plain[2], plain[1][onset:onset + len(signals.far_alone)],
                            onset, onset + RATE * 3 // 4, refine=128) - onset
        mic_energy, length = stretches_energy(plain[2], onset + echo_lag, signals.speech)
        far_energy = sum(energy(signals.far, round(start * RATE), round(end * RATE))
                         for start, end in signals.bursts)
        echo_db = db(mic_energy - self.noise_power * length, far_energy)
        results = {"plain": (plain, onset, problem)}
        if len(argvs) > 1:
            results["tool"] = (captured[1], onsets[1], problem)
        if self.keep:
            keep_room(self.keep, ROOMS.index(plan), plain, onset, echo_lag, results.get("tool"))
        self.progress(f"{label}: the tool done (echo {echo_lag / 16:.1f} ms, {echo_db:.1f} dB)")
        for name, aec_args in (("module", None), ("tuned", TUNED_ARGS)):
            if self.module_problem or name not in self.variants:
                continue
            try:
                module = load_echo_cancel(self.room, aec_args)
            except RuntimeError as error:
                self.module_problem = str(error)
                break
            try:
                captured, onsets, problem, _ = self.session(
                    signals, [[tool, "--stream-both"]], EC_SINK, f"{label}, {VARIANTS[name]}")
            finally:
                unload_echo_cancel(self.room, module)
            results[name] = (captured[0], onsets[0], problem)
            self.progress(f"{label}: {VARIANTS[name]} done")
        rows = {}
        for name in VARIANTS:
            if name not in results:
                continue
            sources, own_onset, problem = results[name]
            mic = sources[2]
            row = echo_figures(signals, plain[2], onset + echo_lag, mic, own_onset + echo_lag)
            near = plain_near if name == "plain" else near_measures(signals, mic, own_onset)
            row.update({"near": near, "problem": problem})
            rows[name] = row
        columns = list(zip(*clicks))
        paths = [{"ms": statistics.median(columns[2 * i]),
                  "db": statistics.median(columns[2 * i + 1]),
                  "ms_range": [min(columns[2 * i]), max(columns[2 * i])]}
                 for i in range(len(columns) // 2)]
        return {"name": plan.name, "delay": plan.delay, "level": plan.level,
                "reflections": [list(r) for r in plan.reflections],
                "far_voice": list(plan.far), "near_voice": list(plan.near),
                "clicks": paths, "speech_delay_ms": echo_lag / RATE * 1000, "echo_db": echo_db,
                "variants": rows}

    def cpu(self, signals, rounds, seconds):
        """Rounds of the tool with and without the canceller and the peer capturing together,
        the patterns alternating."""
        files = signals.cpu_tracks()
        variants = [["--stream-both"]]
        if not self.unsupported:
            variants.append(["--stream-both", "--echo-cancel"])
        runs = {}
        for index in range(rounds):
            for pattern, path in files.items():
                used, peers = cpu_round(self.server, path, [[self.tool, *v] for v in variants],
                                        seconds)
                row = runs.setdefault(pattern, {})
                for options, value in zip(variants, used):
                    row.setdefault(" ".join(options), []).append(value)
                for name, value in peers.items():
                    row.setdefault(name, []).append(value)
                self.progress(f"CPU round {index + 1}, far end {pattern}: "
                              + ", ".join(f"{' '.join(o)} {v:.2f} s"
                                          for o, v in zip(variants, used))
                              + "".join(f", {name} {value:.2f} s"
                                        for name, value in peers.items()))
        return runs


def pick_rooms(text):
    if not text:
        return list(range(len(ROOMS)))
    picked = []
    for word in text.split(","):
        word = word.strip()
        names = [i for i, plan in enumerate(ROOMS) if plan.name == word]
        if names:
            picked += names
        elif word.isdigit() and int(word) < len(ROOMS):
            picked.append(int(word))
        else:
            raise SystemExit(f"no room {word!r}: one of {', '.join(s.name for s in ROOMS)} "
                             f"or 0-{len(ROOMS) - 1}")
    return picked


def main():
    global NOISE_DBFS
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", choices=("pulseaudio", "pipewire"), default="pulseaudio")
    parser.add_argument("--tool", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "default", "quillmere"))
    parser.add_argument("--rooms", help="rooms by name or index, comma-separated (default: all)")
    parser.add_argument("--variants", default=",".join(VARIANTS),
                        help="of tool,plain,module,tuned (plain always runs: it is the "
                             "reference)")
    parser.add_argument("--json", metavar="PATH", help="write every figure here as well")
    parser.add_argument("--cpu-rounds", type=int, default=3,
                        help="rounds of the CPU measure (the medians are reported)")
    parser.add_argument("--cpu-seconds", type=float, default=20,
                        help="seconds of capture per CPU run")
    parser.add_argument("--cpu-only", action="store_true",
                        help="only the CPU measure, in the first room picked")
    parser.add_argument("--list-rooms", action="store_true", help="print the rooms and exit")
    parser.add_argument("--noise", type=float, default=NOISE_DBFS, metavar="DBFS",
                        help="the pink noise's level in the microphone (default -60; -90 shows "
                             "what the noise hides in the quiet rooms)")
    parser.add_argument("--steady-paths", action="store_true",
                        help="PulseAudio: loopbacks that do not steer their rate, so the echo's "
                             "delay stays put (as on one sound card)")
    parser.add_argument("--keep", metavar="DIR",
                        help="keep each room's uncancelled capture and the tool's output here")
    parser.add_argument("--replay", metavar="DIR",
                        help="no server: cancel the rooms kept in DIR again with echo_replay "
                             "(next to the tool's build) and set them beside the tool's run")
    parser.add_argument("--replay-options", default="", metavar="OPTIONS",
                        help="for echo_replay, e.g. '--suppression low'")
    args = parser.parse_args()
    NOISE_DBFS = args.noise
    if args.replay:
        program = os.path.join(os.path.dirname(os.path.abspath(args.tool)), "bench", "echo_replay")
        replay(args.replay, program, args.replay_options.split())
        return
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    if args.list_rooms:
        for index, plan in enumerate(ROOMS):
            reflections = ", ".join(f"+{ms} ms {level:g} dB" for ms, level in plan.reflections)
            print(f"{index}  {plan.name:10}  {plan.delay} ms, {plan.level:g} dB, reflections "
                  f"{reflections}; far {plan.far[0]} -s {plan.far[1]}, near {plan.near[0]} "
                  f"-s {plan.near[1]}")
        return
    tool = os.path.abspath(args.tool)
    picked = pick_rooms(args.rooms)
    variants = {v.strip() for v in args.variants.split(",")} | {"plain"}
    if variants - set(VARIANTS):
        raise SystemExit(f"unknown variants: {', '.join(sorted(variants - set(VARIANTS)))}")
    began = time.monotonic()
    # Unwinds the private server too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    def progress(text):
        print(f"[{time.monotonic() - began:4.0f} s] {text}", file=sys.stderr, flush=True)

    cpu = {}
    with tempfile.TemporaryDirectory(prefix="echo-bench-") as directory, \
            PrivateServer(kind=args.server, microphone=False) as server:
        bench = Bench(server, tool, directory, variants, progress, args.steady_paths, args.keep)
        try:
            first = None
            for position, index in enumerate(picked):
                plan = ROOMS[index]
                signals = bench.signals(index, plan)
                bench.room.build(plan)
                time.sleep(1.5)  # the loopbacks settle
                if position == 0:
                    first = (plan, signals)
                    bench.check_noise()
                    if args.cpu_only:
                        break
                    if variants & {"module", "tuned"}:
                        bench.check_module(signals)
                bench.run_room(plan, signals)
            if args.cpu_rounds > 0:
                plan, signals = first
                bench.room.build(plan)
                time.sleep(1.5)
                cpu = bench.cpu(signals, args.cpu_rounds, args.cpu_seconds)
        finally:
            bench.close()
    report(args, bench, cpu, time.monotonic() - began, ROOMS[picked[0]].name)


def figure(value, digits=1):
    if value is None:
        return "n/a"
    if isinstance(value, str):
        return value
    if math.isinf(value):
        return "∞" if value > 0 else "-∞"
    return f"{value:.{digits}f}"


def report(args, bench, cpu, elapsed, cpu_room):
    print("$ " + " ".join([os.path.relpath(sys.argv[0])] + sys.argv[1:]))
    print(f"server: {args.server}; tool: {os.path.abspath(args.tool)}")
    print(f"pink noise in the microphone: {figure(bench.noise_level, 2)} dBFS RMS measured "
          f"(asked {NOISE_DBFS:g})\n")
    if bench.rooms:
        report_rooms(bench)
    medians = {}
    if cpu:
        report_cpu(args, cpu, cpu_room, medians)
    if bench.unsupported:
        print(f"--echo-cancel not measured: {bench.unsupported}")
    if bench.module_problem:
        print(f"module-echo-cancel not measured: {bench.module_problem}")
    print(f"\n{elapsed / 60:.1f} minutes")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(finite({
                "server": args.server, "tool": os.path.abspath(args.tool), "argv": sys.argv,
                "minutes": elapsed / 60, "noise_dbfs": bench.noise_level,
                "noise_asked_dbfs": NOISE_DBFS,
                "variants": {name: VARIANTS[name] for name in VARIANTS if name in bench.variants},
                "rooms": bench.rooms,
                "cpu": {"room": cpu_room, "seconds": args.cpu_seconds, "rounds": cpu,
                        "medians": medians},
                "echo_cancel_unsupported": bench.unsupported,
                "module_problem": bench.module_problem}), f, indent=1)


def finite(value):
    """JSON has no infinities: they are written as the strings "inf" and "-inf"."""
    if isinstance(value, float) and math.isinf(value):
        return "inf" if value > 0 else "-inf"
    if isinstance(value, dict):
        return {key: finite(v) for key, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [finite(v) for v in value]
    return value


def report_rooms(bench):
    def echo_text(row):
        value = row["echo_erle"]
        return ("≥ " if row["echo_erle_bound"] and value is not None else "") + figure(value)

    def t20_text(value):
        return figure(value, 2) if value is None or isinstance(value, str) else f"{value:.2f}"

    def marks(room, name, row):
        """The tool's misses: echo ERLE ≥ 25 and ≥ the tuned module's where that converges; the
        near end alone within ±1 dB and ≥ 0.9; double talk no worse than the tuned module."""
        if name != "tool":
            return {}
        out = {}
        tuned = room["variants"].get("tuned")
        value, bound = row["echo_erle"], row["echo_erle_bound"]
        if value is None:
            out["echo"] = " ?"
        else:
            ok = value >= 25
            if tuned and tuned["echo_erle"] is not None and isinstance(tuned["t20_echo"], float) \
                    and not bound and value < tuned["echo_erle"]:
                ok = False
            out["echo"] = "" if ok else (" ?" if bound else " ✗")
        if row["near"]:
            (alone_db, alone_corr), (dt_db, dt_corr) = row["near"][0], row["near"][1]
            out["alone_db"] = "" if abs(alone_db) <= 1 else " ✗"
            out["alone_corr"] = "" if alone_corr >= 0.9 else " ✗"
            if tuned and tuned["near"]:
                out["dt_db"] = "" if dt_db >= tuned["near"][1][0] - 0.5 else " ✗"
                out["dt_corr"] = "" if dt_corr >= tuned["near"][1][1] - 0.01 else " ✗"
        return out

    print("| room | variant | ERLE | echo ERLE | t20 s | t20 echo s | output noise dBFS | "
          "near alone dB | near alone corr | near alone corr, clean high-passed | "
          "double talk near dB | double talk corr | near drift ms |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    print("| target (tool) | | | ≥ 25, ≥ tuned where it converges | | | | within ±1 | ≥ 0.9 | "
          "| ≥ tuned | ≥ tuned | |")
    for room in bench.rooms:
        for name, row in room["variants"].items():
            if name not in bench.variants:
                continue
            mark = marks(room, name, row)
            cells = [room["name"], name + (" †" if row["problem"] else "")]
            if name == "plain":
                cells += ["(reference)", "", "", "", figure(row["noise_out_dbfs"])]
            else:
                cells += [figure(row["erle"]), echo_text(row) + mark.get("echo", ""),
                          t20_text(row["t20"]), t20_text(row["t20_echo"]),
                          figure(row["noise_out_dbfs"])]
            near = row["near"]
            if near is None:
                cells += ["n/a"] * 6
            else:
                (alone_db, alone_corr), (dt_db, dt_corr), high_passed_corr, drift = near
                cells += [figure(alone_db) + mark.get("alone_db", ""),
                          figure(alone_corr, 3) + mark.get("alone_corr", ""),
                          figure(high_passed_corr, 3), figure(dt_db) + mark.get("dt_db", ""),
                          figure(dt_corr, 3) + mark.get("dt_corr", ""), figure(drift)]
            print("| " + " | ".join(cells) + " |")
    print("\n" + "; ".join(f"{name}: {VARIANTS[name]}" for name in VARIANTS
                           if name in bench.variants) + ".")
    print("ERLE: uncancelled microphone over cancelled output, over the far end alone's bursts "
          f"from {ERLE_FROM:g} s on (limited by the noise). Echo ERLE: each less its noise "
          "(measured in the pauses between bursts, in that same signal); \"≥ X\": the output's "
          "residual is within 1 dB of its noise (under 0.26 of the noise's energy), X counts "
          "0.26 of it as the residual. t20: from the far end's first word, per 250 ms of far "
          "speech, the time from which the output stays ≥ 20 dB under the uncancelled "
          "microphone (never: not by the end of the far end alone); t20 echo: the same on the "
          "noise-compensated energies, blocks whose echo cannot show 20 dB above the noise's "
          "uncertainty not judged (n/a: none could). Output noise: the output's level in the "
          "pauses. Near drift: how far the near end's alignment moved over its stretches (a "
          "capture that steers its rate shows here). ✗: a target missed; ?: cannot tell (a "
          "lower bound under 25).")
    problems = sorted({row["problem"] for room in bench.rooms
                       for row in room["variants"].values() if row["problem"]})
    if problems:
        print(f"† twice: {'; '.join(problems)} (a loaded machine?): not to be trusted")
    print("\nThe rooms, measured through the tool (asked: the direct path at DELAY ms and the echo "
          "level, each reflection so many ms after it and dB below it):")
    print("| room | delay asked ms | echo asked dB | reflections asked | far voice | near voice | "
          "direct ms (clicks: median, range) | direct dB | reflections ms, dB | "
          "direct ms (speech, during the run) | echo in the microphone dB (speech, all paths) |")
    print("|---|---:|---:|---|---|---|---:|---:|---|---:|---:|")
    for room in bench.rooms:
        direct, reflections = room["clicks"][0], room["clicks"][1:]
        print(f"| {room['name']} | {room['delay']} | {room['level']:g} | "
              + ", ".join(f"+{ms} ms {level:g} dB" for ms, level in room["reflections"])
              + f" | {room['far_voice'][0]} -s {room['far_voice'][1]} | "
              f"{room['near_voice'][0]} -s {room['near_voice'][1]} | {direct['ms']:.1f} "
              f"({direct['ms_range'][0]:.1f}–{direct['ms_range'][1]:.1f}) | {direct['db']:.1f} | "
              + ", ".join(f"{p['ms']:.1f} ms {p['db']:.1f} dB" for p in reflections)
              + f" | {room['speech_delay_ms']:.1f} | {room['echo_db']:.1f} |")


def report_cpu(args, cpu, cpu_room, medians):
    """Prints the CPU table (and on PipeWire the one against pw-record); fills `medians`
    (pattern -> who -> seconds)."""
    print(f"\nCPU in room {cpu_room}: user + system s per {args.cpu_seconds:g} s of capture, "
          f"the tool and the peer ({PEER}) capturing at once; medians of {args.cpu_rounds} "
          "rounds, and the median of the rounds' ratios to the peer:")
    print("| far end | quillmere --stream-both | --stream-both --echo-cancel | peer | "
          "--stream-both / peer | --echo-cancel / peer | target --echo-cancel / peer |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    targets = {"throughout": 2.0, "half the time": 1.5}

    def ratio(runs, who, peer):
        values, peers = runs.get(who), runs.get(peer)
        if not values or not peers or not all(peers):
            return None
        return statistics.median(v / p for v, p in zip(values, peers))

    for pattern, runs in cpu.items():
        medians[pattern] = {who: statistics.median(values) for who, values in runs.items()}
        m = medians[pattern]
        plain = ratio(runs, "--stream-both", PEER)
        cancel = ratio(runs, "--stream-both --echo-cancel", PEER)
        medians[pattern]["ratios"] = {"--stream-both": plain, "--echo-cancel": cancel}
        miss = "" if cancel is None or cancel <= targets[pattern] else " ✗"
        print(f"| {pattern} | {figure(m.get('--stream-both'), 2)} | "
              f"{figure(m.get('--stream-both --echo-cancel'), 2)} | {figure(m.get(PEER), 2)} | "
              f"{figure(plain, 2)} | {figure(cancel, 2)}{miss} | ≤ {targets[pattern]:g} |")
    if not any(NATIVE_PEER in runs for runs in cpu.values()):
        return
    print(f"\nThe same rounds against {NATIVE_PEER}, which does its graph work in its own "
          "process as the tool does (parec's is done in pipewire-pulse):")
    print("| far end | pw-record | --stream-both / pw-record | --echo-cancel / pw-record |")
    print("|---|---:|---:|---:|")
    for pattern, runs in cpu.items():
        plain = ratio(runs, "--stream-both", NATIVE_PEER)
        cancel = ratio(runs, "--stream-both --echo-cancel", NATIVE_PEER)
        medians[pattern]["native_ratios"] = {"--stream-both": plain, "--echo-cancel": cancel}
        print(f"| {pattern} | {figure(medians[pattern].get(NATIVE_PEER), 2)} | "
              f"{figure(plain, 2)} | {figure(cancel, 2)} |")


if __name__ == "__main__":
    main()
