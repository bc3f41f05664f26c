#!/usr/bin/env python3
"""Echo cancellation judged by a transcript: does the far end's speech come back in the cleaned
microphone as the user's own words, and does the user's voice survive?

    bench/echo_transcript.py [--replay build/default/bench/echo_replay] [--rooms NAME,...]
                             [--variant NAME=OPTIONS ...] [--keep DIR] [--json PATH]
    bench/echo_transcript.py --server pulseaudio|pipewire [--tool build/default/quillmere]
                             [--rooms NAME,...] [--json PATH]

Rooms are built in memory, so every run hears the same thing: the far end is recorded human
speech (five LibriVox sentences from pocketsphinx-testdata, about 25 s, with pauses), then the
near end alone (a recorded voice and an espeak-ng one, about 8 s), then both at once (double
talk, about 12 s). The microphone hears the near voice, the far end through the room, and white
noise at -60 dBFS. Each variant cancels the microphone with bench/echo_replay (the junction the
tool uses, fed as the capture loop feeds it); "plain" is the microphone uncancelled.

A recognizer from Debian's packages (pocketsphinx_continuous, with pocketsphinx-en-us) reads:
  far words   the far end's content words (four letters or more) the microphone's transcript
              holds while the far end talks alone, from 2 s on, counted against the far end's
              reference transcript, and how many words it recognised there in all (most of
              them made up by a residual echo);
  near kept   in double talk, the share of the near end's content words, as the recognizer reads
              the clean near voice, that it still reads in the microphone.
And, measured on the signals: ERLE over the far end alone from 2 s on (the uncancelled
microphone's energy over the output's), the near voice alone against the clean voice (level in
dB, correlation), its correlation in double talk, and with headphones the correlation of the
output with the uncancelled microphone.

With --server the same track plays through rooms made of a private sound server (those of
bench/echo_cancel.py: loopbacks from the output into a null sink whose monitor, remapped, is the
microphone, with pink noise at -60 dBFS), captured by the tool with and without --echo-cancel at
once, and by the tool through the server's module-echo-cancel (webrtc, tuned as in
bench/echo_cancel.py) in a run of its own.

Rooms in memory: two like the server's loopback rooms (a direct path and a reflection 23 ms later, 8 dB
down), a laptop whose small speakers distort (a soft clip on the echo path, the echo 3 dB under
the far end), an output that renders in 60, 100 and 200 ms blocks while the microphone comes in
20 ms, and headphones (no echo at all).
"""
import argparse
import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

RATE = 16000
DATA = "/usr/share/pocketsphinx/test/data"
LIBRIVOX = os.path.join(DATA, "librivox")
MODEL = "/usr/share/pocketsphinx/model/en-us"
NOISE_DBFS = -60

# name: delay ms, echo dB, reflections [(after ms, dB)], speaker drive (0: linear), far block ms
ROOMS = {
    "loopback 50ms/-6dB": (50, -6, [(23, -8)], 0, 0),
    "loopback 150ms/-12dB": (150, -12, [(23, -8)], 0, 0),
    "laptop 15ms/-3dB clipped": (15, -3, [(23, -12)], 3.0, 0),
    "blocks 60ms": (100, -8, [(23, -8)], 0, 60),
    "blocks 100ms": (100, -8, [(23, -8)], 0, 100),
    "blocks 200ms": (100, -8, [(23, -8)], 0, 200),
    "headphones": (0, None, [], 0, 0),
}
VARIANTS = {"tool": []}
# Rooms made of the server: delay ms, echo dB, reflections.
SERVER_ROOMS = {
    "server 50ms/-6dB": (50, -6.0, ((23, -8.0),)),
    "server 150ms/-12dB": (150, -12.0, ((23, -8.0),)),
    "server 300ms/-6dB": (300, -6.0, ((23, -8.0),)),
    # The loopback there but silent: the microphone hears nothing of the output.
    "server headphones": (50, -120.0, ()),
}


def read_wav(path):
    with wave.open(path, "rb") as f:
        if f.getframerate() != RATE or f.getnchannels() != 1:
            raise SystemExit(f"{path}: not 16 kHz mono")
        return np.frombuffer(f.readframes(f.getnframes()), np.int16).astype(np.float64)


def write_wav(path, samples):
    with wave.open(path, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(RATE)
        f.writeframes(np.clip(np.round(samples), -32768, 32767).astype(np.int16).tobytes())


def espeak(directory, voice, text):
    key = hashlib.sha1(f"{voice}|{text}".encode()).hexdigest()[:12]
    path = os.path.join(directory, f"espeak-{key}.wav")
    subprocess.run(["espeak-ng", "-v", voice, "-s", "160", "-w", path + ".raw.wav", text],
                   check=True, capture_output=True)
    subprocess.run(["sox", path + ".raw.wav", "-r", str(RATE), "-c", "1", "-b", "16", path],
                   check=True, capture_output=True)
    return read_wav(path)


def content_words(text):
    return [w for w in re.findall(r"[a-z']+", text.lower()) if len(w) >= 4]


def matched(reference, heard):
    """How many of `heard`'s words are in `reference`, each reference word used once."""
    left = list(reference)
    count = 0
    for word in heard:
        if word in left:
            left.remove(word)
            count += 1
    return count


class Track:
    """The far end, the near end and where each part lies, in samples."""

    def __init__(self, scratch):
        ids = [line.strip() for line in open(os.path.join(LIBRIVOX, "fileids")) if line.strip()]
        texts = {}
        for line in open(os.path.join(LIBRIVOX, "transcription")):
            m = re.match(r"<s>(.*)</s> \((.*)\)", line.strip())
            if m:
                texts[m.group(2)] = m.group(1)
        far_parts = [read_wav(os.path.join(LIBRIVOX, i + ".wav")) for i in ids]
        self.far_reference = [w for i in ids for w in content_words(texts[i])]
        # The far end peaks at -6 dBFS, as a call's voice does through the speakers.
        scale = 16384 / max(np.abs(p).max() for p in far_parts)
        pause = np.zeros(int(0.8 * RATE))
        far_alone = np.concatenate([np.zeros(RATE // 2)] +
                                   [np.concatenate([p * scale, pause]) for p in far_parts])
        # The pauses between the far end's sentences, where only the room's noise is heard once
        # the echo has died away (the longest room's and its reflection's).
        self.pauses = []
        at = RATE // 2
        for p in far_parts[:-1]:
            at += len(p)
            self.pauses.append((at + int(0.4 * RATE), at + len(pause) - RATE // 20))
            at += len(pause)
        goforward = np.fromfile(os.path.join(DATA, "goforward.raw"), np.int16).astype(float)
        cards = read_wav(os.path.join(DATA, "cards", "005.wav"))
        near_voices = [
            goforward,
            espeak(scratch, "en-us+f3", "Could you share the slides again? I missed the budget."),
            cards,
            espeak(scratch, "en-gb", "I think the marketing numbers need another look before Friday."),
        ]
        near_scale = 12000 / max(np.abs(v).max() for v in near_voices)
        near_voices = [v * near_scale for v in near_voices]
        alone = np.concatenate([np.concatenate([v, pause]) for v in near_voices[:2]])
        double_near = np.concatenate([np.concatenate([v, pause]) for v in near_voices[2:]])
        # Over the near end in double talk, the far end talks throughout.
        double_far = np.concatenate([p * scale for p in far_parts[1:4]])
        length = max(len(double_near), len(double_far))
        double_near = np.pad(double_near, (0, length - len(double_near)))
        double_far = np.pad(double_far, (0, length - len(double_far)))[:length]
        self.far_alone = (0, len(far_alone))
        self.near_alone = (self.far_alone[1], self.far_alone[1] + len(alone))
        self.double = (self.near_alone[1], self.near_alone[1] + length)
        total = self.double[1] + RATE
        self.far = np.zeros(total)
        self.near = np.zeros(total)
        self.far[:len(far_alone)] = far_alone
        self.near[self.near_alone[0]:self.near_alone[1]] = alone
        self.far[self.double[0]:self.double[1]] = double_far
        self.near[self.double[0]:self.double[1]] = double_near


def room_microphone(track, room, seed=7):
    delay, echo_db, reflections, drive, _ = room
    far = track.far / 32768
    if drive:
        # Small speakers at high volume: the cone saturates.
        far = np.tanh(drive * far) / np.tanh(drive)
    echo = np.zeros(len(far))
    if echo_db is not None:
        for after, db in [(0, 0)] + reflections:
            lag = int(round((delay + after) * RATE / 1000))
            echo[lag:] += far[:len(far) - lag] * 10 ** ((echo_db + db) / 20)
    noise = np.random.default_rng(seed).normal(0, 32768 * 10 ** (NOISE_DBFS / 20), len(far))
    return echo * 32768 + track.near + noise


def recognise(samples, scratch, name):
    """Words the recognizer hears, with their start in seconds."""
    path = os.path.join(scratch, name + ".wav")
    write_wav(path, samples)
    done = subprocess.run(["pocketsphinx_continuous", "-infile", path, "-hmm",
                           os.path.join(MODEL, "en-us"), "-lm", os.path.join(MODEL, "en-us.lm.bin"),
                           "-dict", os.path.join(MODEL, "cmudict-en-us.dict"), "-time", "yes",
                           "-logfn", "/dev/null"], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"pocketsphinx_continuous failed: {done.stderr.strip()[-300:]}")
    words = []
    for line in done.stdout.splitlines():
        # "word start end probability"; the hypothesis lines between them are left out.
        parts = line.split()
        if len(parts) != 4 or parts[0].startswith(("<", "[")):
            continue
        try:
            at, _, _ = (float(p) for p in parts[1:])
        except ValueError:
            continue
        words.append((re.sub(r"\(\d+\)$", "", parts[0]).lower(), at))
    return words


def correlation(a, b):
    a = a - a.mean()
    b = b - b.mean()
    return float(np.dot(a, b) / np.sqrt(np.dot(a, a) * np.dot(b, b) + 1e-12))


def db(a, b):
    return float(10 * np.log10((np.dot(a, a) + 1e-9) / (np.dot(b, b) + 1e-9)))


def measure(track, mic, out, scratch, label, mic_at=0, out_at=0, near_at=None, delay=0):
    """The figures of one output. `mic_at` and `out_at`: where the track's far end starts in the
    uncancelled microphone's run and in this one; `near_at`: where its near end starts in this
    one (by default with the far end); `delay`: the echo's, in samples."""
    near_at = out_at if near_at is None else near_at
    start, end = track.far_alone
    heard = [w for w, at in recognise(out[out_at + start:out_at + end + delay], scratch,
                                      label + ".far")
             if at >= 2.0 and len(w) >= 4]
    d0, d1 = track.double
    clean_words = [w for w, _ in recognise(track.near[d0:d1], scratch, "clean.double")
                   if len(w) >= 4]
    kept_words = [w for w, _ in recognise(out[near_at + d0:near_at + d1], scratch,
                                          label + ".double") if len(w) >= 4]
    n0, n1 = track.near_alone
    clean = track.near
    echo = slice(2 * RATE + delay, end + delay)

    def power(signal, at, stretches):
        return sum(float(np.dot(signal[at + a:at + b], signal[at + a:at + b]))
                   for a, b in stretches) / sum(b - a for a, b in stretches)

    # The echo's own ERLE: each side less its noise, as the pauses show it. A residual within
    # 1 dB of the noise is a bound (">="): the noise hides what is left.
    length = echo.stop - echo.start
    mic_noise = power(mic, mic_at, track.pauses) * length
    mic_echo = float(np.dot(mic[mic_at + echo.start:mic_at + echo.stop],
                            mic[mic_at + echo.start:mic_at + echo.stop])) - mic_noise
    out_noise = power(out, out_at, track.pauses) * length
    out_echo = float(np.dot(out[out_at + echo.start:out_at + echo.stop],
                            out[out_at + echo.start:out_at + echo.stop])) - out_noise
    bound = out_echo < 0.26 * out_noise
    echo_erle = None  # no echo to measure (headphones)
    if mic_echo > 0.26 * mic_noise:
        echo_erle = float(10 * np.log10(mic_echo / max(0.26 * out_noise if bound else out_echo,
                                                       1e-9)))
    return {
        "echo_erle": echo_erle,
        "echo_erle_bound": bool(bound),
        "far_words": matched(track.far_reference, heard),
        "words_heard": len(heard),
        "near_kept": matched(clean_words, kept_words) / max(len(clean_words), 1),
        "erle": db(mic[mic_at + echo.start:mic_at + echo.stop],
                   out[out_at + echo.start:out_at + echo.stop]),
        "near_level": db(out[near_at + n0:near_at + n1], clean[n0:n1]),
        "near_corr": correlation(out[near_at + n0:near_at + n1], clean[n0:n1]),
        "double_corr": correlation(out[near_at + d0:near_at + d1], clean[d0:d1]),
        "same_as_mic": correlation(out[out_at + RATE:out_at + len(track.far)],
                                   mic[mic_at + RATE:mic_at + len(track.far)]),
    }


def server_rooms(args, track, scratch):
    """The track through rooms made of a private server: per room, the figures of the
    uncancelled microphone, the tool's and the server module's."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import echo_cancel as ec  # noqa: E402  (its rooms, players and sessions)
    from private_server import PrivateServer  # noqa: E402
    import array
    from types import SimpleNamespace

    def as_array(samples):
        return array.array("h", np.clip(np.round(samples), -32768, 32767).astype(np.int16))

    far, near = as_array(track.far), as_array(track.near)
    near_alone = near[track.near_alone[0]:track.near_alone[1]]
    # The near end's stretches as echo_cancel.near_measures takes them: through a server the
    # voice comes a fraction of a sample off, which its tracked correlation follows.
    signals = SimpleNamespace(
        far=far, far_file=ec.to_player_file(scratch, "far", far, 2),
        near_file=ec.to_player_file(scratch, "near", near, 1), near=near, near_alone=near_alone,
        near_alone_high_passed=ec.webrtc_high_pass(near_alone),
        near_alone_window=tuple(t / RATE for t in track.near_alone),
        double_talk_window=tuple(t / RATE for t in track.double))

    def near_offset(mic, onset):
        guess = onset + track.near_alone[0]
        return ec.find_lag(mic, near_alone, guess - RATE // 2, guess + RATE, refine=48) - \
            track.near_alone[0]

    def aligned(sources):
        """Far onset and near offset in a run's microphone, and the microphone as numbers."""
        onset = ec.far_onset(signals, sources[1])
        mic = np.asarray(sources[2], dtype=np.float64)
        return onset, near_offset(sources[2], onset), mic

    tool = os.path.abspath(args.tool)
    results = {}
    rooms = SERVER_ROOMS if not args.rooms else {n: SERVER_ROOMS[n] for n in args.rooms.split(",")}
    with PrivateServer(kind=args.server, microphone=False) as server:
        room = ec.Room(server)
        noise = ec.NoisePlayer(server, ec.to_player_file(
            scratch, "noise", ec.pink_noise(10.0, NOISE_DBFS), 1, kind="f"))
        try:
            for name, (delay, level, reflections) in rooms.items():
                plan = SimpleNamespace(delay=delay, level=level, reflections=reflections)
                room.build(plan)
                time.sleep(1.5)
                captured = ec.session(server, signals, [[tool, "--stream-both"],
                                                        [tool, "--stream-both", "--echo-cancel"]],
                                      ec.SINK)
                runs = {"plain": captured[0], "tool": captured[1]}
                module = ec.load_echo_cancel(room, ec.TUNED_ARGS)
                try:
                    runs["module"] = ec.session(server, signals, [[tool, "--stream-both"]],
                                                ec.EC_SINK)[0]
                finally:
                    ec.unload_echo_cancel(room, module)
                plain_onset, _, plain_mic = aligned(runs["plain"])
                lag = delay * RATE // 1000
                rows = {}
                for variant, sources in runs.items():
                    onset, near_at, mic = aligned(sources)
                    row = measure(track, plain_mic, mic, scratch,
                                  f"{name}.{variant}".replace(" ", "_").replace("/", "_"),
                                  plain_onset, onset, near_at, lag)
                    near_figures = ec.near_measures(signals, sources[2], onset)
                    if near_figures:
                        (row["near_level"], row["near_corr"]), (_, row["double_corr"]) = \
                            near_figures[:2]
                    rows[variant] = row
                    if args.keep:
                        stem = os.path.join(scratch, f"{name}.{variant}".replace(
                            " ", "_").replace("/", "_"))
                        write_wav(stem + ".mic.wav", mic)
                        write_wav(stem + ".system.wav", np.asarray(sources[1], dtype=np.float64))
                results[name] = rows
                print(f"{name}: done", file=sys.stderr, flush=True)
        finally:
            noise.stop()
            room.remove()
    return results


def echo_text(row):
    if row["echo_erle"] is None:
        return "n/a"
    return f"{'>= ' if row['echo_erle_bound'] else ''}{row['echo_erle']:.1f}"


def report(results):
    print("| room | variant | far words heard (of all heard) | near words kept | ERLE dB | "
          "echo ERLE dB | near alone dB / corr | double talk corr | corr with the mic |")
    print("|---|---|---:|---:|---:|---:|---|---:|---:|")
    for name, rows in results.items():
        for variant, r in rows.items():
            print(f"| {name} | {variant} | {r['far_words']} ({r['words_heard']}) | "
                  f"{r['near_kept']:.2f} | {r['erle']:.1f} | "
                  f"{echo_text(r)} | "
                  f"{r['near_level']:+.1f} / "
                  f"{r['near_corr']:.2f} | {r['double_corr']:.2f} | {r['same_as_mic']:.3f} |")


def memory_rooms(args, track, scratch, variants):
    """The track through rooms built in memory, cancelled by echo_replay."""
    results = {}
    rooms = ROOMS if not args.rooms else {n: ROOMS[n] for n in args.rooms.split(",")}
    for name, room in rooms.items():
        mic = room_microphone(track, room)
        stem = os.path.join(scratch, re.sub(r"[^a-z0-9]+", "_", name.lower()))
        write_wav(stem + ".far.wav", track.far)
        write_wav(stem + ".mic.wav", mic)
        mic = read_wav(stem + ".mic.wav")
        rows = {"plain": measure(track, mic, mic, scratch, os.path.basename(stem) + ".plain")}
        for variant, options in variants.items():
            block = ["--far-block", str(room[4])] if room[4] else []
            out_path = f"{stem}.{variant}.wav"
            subprocess.run([args.replay, stem + ".far.wav", stem + ".mic.wav", out_path, *block,
                            *options], check=True, capture_output=True)
            rows[variant] = measure(track, mic, read_wav(out_path), scratch,
                                    f"{os.path.basename(stem)}.{variant}")
        results[name] = rows
        print(f"{name}: done", file=sys.stderr, flush=True)
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--replay", default=os.path.join(
        os.path.dirname(__file__), "..", "build", "default", "bench", "echo_replay"))
    parser.add_argument("--rooms", help="rooms by name, comma-separated (default: all)")
    parser.add_argument("--variant", action="append", default=[], metavar="NAME=OPTIONS",
                        help="another echo_replay variant, e.g. simple='--single --agnostic'")
    parser.add_argument("--keep", metavar="DIR", help="keep every signal and transcript here")
    parser.add_argument("--server", choices=("pulseaudio", "pipewire"),
                        help="rooms made of a private sound server instead of in memory")
    parser.add_argument("--tool", default=os.path.join(
        os.path.dirname(__file__), "..", "build", "default", "quillmere"))
    parser.add_argument("--json", metavar="PATH", help="write every figure here as well")
    args = parser.parse_args()
    # Unwinds a private server too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    for need in ("pocketsphinx_continuous", "espeak-ng", "sox"):
        if subprocess.run(["sh", "-c", f"command -v {need}"], capture_output=True).returncode:
            raise SystemExit(f"{need} is missing (apt-get install pocketsphinx pocketsphinx-en-us "
                             "pocketsphinx-testdata espeak-ng sox)")
    if not os.access(args.tool if args.server else args.replay, os.X_OK):
        raise SystemExit(f"{args.tool if args.server else args.replay}: not built "
                         "(cmake --build build/default)")
    variants = dict(VARIANTS)
    for text in args.variant:
        name, _, options = text.partition("=")
        variants[name] = options.split()
    scratch_owner = None if args.keep else tempfile.TemporaryDirectory(prefix="echo-transcript-")
    scratch = args.keep or scratch_owner.name
    os.makedirs(scratch, exist_ok=True)
    track = Track(scratch)
    print(f"far end's reference: {len(track.far_reference)} content words", file=sys.stderr)
    results = server_rooms(args, track, scratch) if args.server else \
        memory_rooms(args, track, scratch, variants)
    report(results)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"far_reference_words": len(track.far_reference), "rooms": results}, f,
                      indent=1)


if __name__ == "__main__":
    main()
