#!/usr/bin/env python3
"""Side by side: the tool, the floor and parec on the same private sound server, in alternating rounds.

    bench/side_by_side.py [--server pulseaudio|pipewire] [--rounds 3] [--seconds 30]
                          [--tool build/default/quillmere] [--delay-only]

The floor is a plain client receiving the output's own format (parec, 48 kHz float stereo, no
conversion anywhere); the peer is parec asking for 16 kHz mono (the server converts), one for
system audio and, beside --stream-both, one more for the microphone. Per command it prints the
CPU it takes per 30 s of capture (user and system, summed over its processes), the CPU it adds
to the sound server and its peak resident memory, while a player with a 40 ms buffer plays a
tone (so the output already runs at a short cadence and what a command adds is its own work);
the configured latency of the monitored output while it runs, with a player that buffers 2 s
(so the output's latency is what the recorder asks for); then, with both running at once, how
far the tool's samples of a played click come behind parec's, with a 40 ms and a 2 s player. A sample's time is when its read returned, so a
click's delay moves in steps of a chunk: the mean over many clicks is the figure to compare. The peer
is `parec --latency-msec=20`, asking the server for 16 kHz mono s16le (so the server converts).
Medians over the rounds; these shared machines are noisy, so only figures from one run compare.
On PipeWire the tool takes PipeWire's own API, as on a desktop; the run adds the same through
libpulse (pipewire-pulse), a floor and a peer on PipeWire's own API (pw-record at the output's
format, and at 16 kHz mono), and two pw-record beside --stream-both, and the clicks' delay of
the tool on both paths. --delay-only measures the clicks' delay alone.
"""
import argparse
import array
import math
import os
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from private_server import MICROPHONE, SINK, PrivateServer  # noqa: E402

RATE = 48000


def tone_bytes(seconds, frequency=1000.0, amplitude=0.5):
    """Interleaved float32 stereo at 48 kHz."""
    samples = array.array("f")
    step = 2 * math.pi * frequency / RATE
    for i in range(int(seconds * RATE)):
        v = amplitude * math.sin(step * i)
        samples.append(v)
        samples.append(v)
    return samples.tobytes()


def clicks_bytes(seconds, every=0.25):
    """Silence with a 1 ms click at half scale every `every` seconds."""
    period = int(every * RATE)
    one = array.array("f", [0.0] * (2 * period))
    for i in range(48):
        one[2 * i] = one[2 * i + 1] = 0.5
    return one.tobytes() * int(seconds / every)


class Player:
    """pacat fed from a thread, looping its sound until stopped."""

    def __init__(self, server, sound, latency_ms, loop=True):
        self.process = subprocess.Popen(
            ["pacat", "--playback", "--raw", "--format=float32le", f"--rate={RATE}",
             "--channels=2", f"--latency-msec={latency_ms}", "-d", SINK],
            stdin=subprocess.PIPE, stderr=subprocess.DEVNULL, env=server.environ())
        self.writes = []  # monotonic time at which each pass of the sound was handed over
        self.stopping = False
        self.thread = threading.Thread(target=self._feed, args=(sound, loop), daemon=True)
        self.thread.start()

    def _feed(self, sound, loop):
        try:
            while not self.stopping:
                self.writes.append(time.monotonic())
                self.process.stdin.write(sound)
                self.process.stdin.flush()
                if not loop:
                    break
        except (BrokenPipeError, ValueError):
            pass

    def stop(self):
        self.stopping = True
        self.process.kill()
        self.process.wait()


class MicrophoneFeeder:
    """A 440 Hz sine into the pipe source's FIFO at the real-time pace."""

    def __init__(self, server):
        self.stopping = False
        self.fifo = server.fifo
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        piece = array.array("h", [int(8000 * math.sin(2 * math.pi * 440 * i / RATE))
                                  for i in range(RATE // 50)]).tobytes()  # 20 ms, whole periods
        # Read-write: the open never waits and a write never raises SIGPIPE. Non-blocking: while
        # nobody records, the source reads nothing, and the microphone's sound is lost, as a real
        # one's would be.
        fd = os.open(self.fifo, os.O_RDWR | os.O_NONBLOCK)
        start = time.monotonic()
        written = 0
        while not self.stopping:
            try:
                os.write(fd, piece)
            except BlockingIOError:
                pass
            written += 1
            delay = start + written * 0.02 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        os.close(fd)

    def stop(self):
        self.stopping = True
        self.thread.join()


class Capture:
    """A capturing command whose stdout is read, and timed, from a thread."""

    def __init__(self, argv, env):
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        env=env)
        self.reads = []  # (monotonic time, bytes)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        fd = self.process.stdout.fileno()
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                return
            self.reads.append((time.monotonic(), chunk))

    def bytes(self):
        return sum(len(c) for _, c in self.reads)

    def peak_rss_mib(self):
        # From the process itself: the rusage of a forked child counts the parent's pages too.
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
        return float("nan")

    def finish(self):
        """Stops it; returns (user s, system s, peak RSS MiB)."""
        rss = self.peak_rss_mib()
        self.process.terminate()
        _, _, usage = os.wait4(self.process.pid, 0)
        self.process.returncode = 0
        self.thread.join()
        return usage.ru_utime, usage.ru_stime, rss


def wait_for_bytes(capture, count, timeout=10):
    deadline = time.monotonic() + timeout
    while capture.bytes() < count and time.monotonic() < deadline:
        time.sleep(0.01)
    return capture.bytes() >= count


def parec(source, format="s16le", rate=16000, channels=1):
    return ["parec", "--latency-msec=20", "--raw", f"--format={format}", f"--rate={rate}",
            f"--channels={channels}", "-d", source]


def pw_record(target, format="s16", rate=16000, channels=1, monitor=False):
    return (["pw-record", "--latency=20ms", f"--format={format}", f"--rate={rate}",
             f"--channels={channels}", "--target", target]
            + (["-P", "stream.capture.sink=true"] if monitor else []) + ["-"])


def commands(tool, server):
    """Each command is one or more processes that run together, each as (argv, native): native
    False keeps a PipeWire client off PipeWire's own socket, so the tool takes libpulse."""
    listed = {
        "floor: parec, 48 kHz float stereo": [(parec(SINK + ".monitor", "float32le", RATE, 2), True)],
        "parec --latency-msec=20": [(parec(SINK + ".monitor"), True)],
        "quillmere --stream": [([tool, "--stream"], True)],
        "two parec (monitor, microphone)": [(parec(SINK + ".monitor"), True),
                                            (parec(MICROPHONE), True)],
        "quillmere --stream-both": [([tool, "--stream-both"], True)],
        "quillmere --stream-both --echo-cancel": [([tool, "--stream-both", "--echo-cancel"], True)],
    }
    if server.kind == "pipewire":
        # PipeWire's own clients beside the PulseAudio ones, and the tool on each path.
        listed.update({
            "floor: pw-record, 48 kHz float stereo":
                [(pw_record(SINK, "f32", RATE, 2, monitor=True), True)],
            "pw-record 16 kHz": [(pw_record(SINK, monitor=True), True)],
            "quillmere --stream (libpulse)": [([tool, "--stream"], False)],
            "two pw-record (monitor, microphone)": [(pw_record(SINK, monitor=True), True),
                                                    (pw_record(MICROPHONE), True)],
        })
    return listed


def cpu_round(server, name, argv, seconds):
    """One command for `seconds` while a tone plays; None runs no command (the baseline)."""
    server_before = server.server_cpu_seconds()
    if argv is None:
        time.sleep(seconds)
        return {"server": server.server_cpu_seconds() - server_before}
    captures = [Capture(one, server.environ(native=native)) for one, native in argv]
    for capture in captures:
        if not wait_for_bytes(capture, 3200):
            for c in captures:
                c.finish()
            raise RuntimeError(f"{name} delivered nothing")
    time.sleep(seconds)
    finished = [capture.finish() for capture in captures]
    scale = 30 / seconds
    return {"user": sum(f[0] for f in finished) * scale,
            "system": sum(f[1] for f in finished) * scale,
            "rss": max(f[2] for f in finished),
            "server": server.server_cpu_seconds() - server_before}


def output_latency(server, argv):
    """The monitored output's configured latency while `argv` runs (or nothing does)."""
    capture = Capture(argv[0][0], server.environ(native=argv[0][1])) if argv else None
    if capture:
        wait_for_bytes(capture, 3200)
    time.sleep(0.5)
    latency = server.configured_latency_ms()
    if capture:
        capture.finish()
    return latency


def click_onsets(reads, framed):
    """Arrival times of the clicks in a 16 kHz s16le stream (framed: type-1 frames only)."""
    onsets = []
    quiet = 0
    pending = b""
    for at, chunk in reads:
        pending += chunk
        if framed:
            data = b""
            while len(pending) >= 5:
                length = int.from_bytes(pending[1:5], "little")
                if len(pending) < 5 + length:
                    break
                if pending[0] == 1:
                    data += pending[5:5 + length]
                pending = pending[5 + length:]
        else:
            cut = len(pending) // 2 * 2
            data, pending = pending[:cut], pending[cut:]
        for s in array.array("h", data):
            if abs(s) > 3000:
                if quiet > 3200:  # 200 ms of quiet before: a new click
                    onsets.append(at)
                quiet = 0
            else:
                quiet += 1
    return onsets


def delay_round(server, tool, latency_ms, name="quillmere --stream", seconds=10):
    """Both at once; the tool's click arrivals (as `name` runs it) against parec's, in ms."""
    cmds = commands(tool, server)
    argv, native = cmds[name][0]
    tool_capture = Capture(argv, server.environ(native=native))
    peer = Capture(cmds["parec --latency-msec=20"][0][0], server.environ())
    for capture in (tool_capture, peer):
        wait_for_bytes(capture, 3200)
    player = Player(server, clicks_bytes(seconds), latency_ms, loop=False)
    time.sleep(seconds + latency_ms / 1000 + 0.5)
    player.stop()
    tool_capture.finish()
    peer.finish()
    mine, theirs = click_onsets(tool_capture.reads, False), click_onsets(peer.reads, False)
    diffs = []
    for t in mine:
        nearest = min(theirs, key=lambda p: abs(p - t), default=None)
        if nearest is not None and abs(nearest - t) < 0.2:
            diffs.append((t - nearest) * 1000)
    return diffs


def chunk_cadence(server, tool, seconds=3):
    capture = Capture([tool, "--stream"], server.environ())
    wait_for_bytes(capture, 3200)
    time.sleep(seconds)
    capture.finish()
    steady = capture.reads[5:]
    sizes = [len(c) for _, c in steady]
    gaps = [(b[0] - a[0]) * 1000 for a, b in zip(steady, steady[1:])]
    return statistics.median(sizes), statistics.median(gaps) if gaps else 0.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", choices=("pulseaudio", "pipewire"), default="pulseaudio")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--delay-only", action="store_true",
                        help="only the clicks' delay behind parec")
    parser.add_argument("--tool", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "default", "quillmere"))
    args = parser.parse_args()
    tool = os.path.abspath(args.tool)

    # Without the recorder that keeps PulseAudio's sink awake: it would set the sink's latency.
    with PrivateServer(kind=args.server, keep_sink_awake=False) as server:
        microphone = MicrophoneFeeder(server)
        if args.delay_only:
            try:
                print_delays(measure_delays(server, tool))
            finally:
                microphone.stop()
            return
        results = {name: [] for name in ["(none)"] + list(commands(tool, server))}
        player = Player(server, tone_bytes(10), 40)
        try:
            order = list(results)
            for round_index in range(args.rounds):
                rotated = order[round_index % len(order):] + order[:round_index % len(order)]
                for name in rotated:
                    argv = None if name == "(none)" else commands(tool, server)[name]
                    results[name].append(cpu_round(server, name, argv, args.seconds))
                    print(f"round {round_index + 1}: {name} done", file=sys.stderr)
        finally:
            player.stop()
        player = Player(server, tone_bytes(10), 2000)
        try:
            latencies = {name: output_latency(server, commands(tool, server).get(name))
                         for name in results}
        finally:
            player.stop()
        size, gap = chunk_cadence(server, tool)
        delays = measure_delays(server, tool)
        microphone.stop()

    ms = lambda value: "n/a" if value is None else f"{value:.1f}"  # noqa: E731
    median = lambda rows, key: statistics.median(r[key] for r in rows)  # noqa: E731
    baseline = median(results["(none)"], "server") * 30 / args.seconds
    print(f"\n{args.server}, {args.rounds} rounds of {args.seconds:g} s, medians; "
          f"CPU per 30 s of capture")
    print(f"{'command':38} {'CPU s (user / sys)':>22} {'server +s':>10} {'peak RSS MiB':>13} "
          f"{'output latency ms':>18}")
    print(f"{'(none)':38} {'':>22} {'':>10} {'':>13} {ms(latencies['(none)']):>18}")
    rows = {}
    for name, runs in results.items():
        if name == "(none)":
            continue
        cpu = median(runs, "user") + median(runs, "system")
        added = median(runs, "server") * 30 / args.seconds - baseline
        rows[name] = (cpu, added)
        print(f"{name:38} {cpu:7.2f} ({median(runs, 'user'):.2f} / {median(runs, 'system'):.2f})"
              f"   {added:+8.2f} {median(runs, 'rss'):13.1f} {ms(latencies[name]):>18}")
    tool_cpu, tool_added = rows["quillmere --stream"]
    floor_cpu, _ = rows["floor: parec, 48 kHz float stereo"]
    peer_cpu, peer_added = rows["parec --latency-msec=20"]
    both_cpu, _ = rows["quillmere --stream-both"]
    two_cpu, _ = rows["two parec (monitor, microphone)"]
    echo_cpu, _ = rows["quillmere --stream-both --echo-cancel"]
    print(f"\n--stream / floor: {tool_cpu / floor_cpu:.2f}; --stream / parec: "
          f"{tool_cpu / peer_cpu:.2f}; (tool + server added) / (parec + server added): "
          f"{(tool_cpu + tool_added) / (peer_cpu + peer_added):.2f}")
    print(f"--stream-both / two parec: {both_cpu / two_cpu:.2f}; "
          f"--stream-both --echo-cancel / two parec: {echo_cpu / two_cpu:.2f}")
    if args.server == "pipewire":
        native_floor, _ = rows["floor: pw-record, 48 kHz float stereo"]
        pw_cpu, _ = rows["pw-record 16 kHz"]
        pulse_cpu, _ = rows["quillmere --stream (libpulse)"]
        two_pw, _ = rows["two pw-record (monitor, microphone)"]
        print(f"--stream / pw-record floor: {tool_cpu / native_floor:.2f}; --stream / pw-record "
              f"16 kHz: {tool_cpu / pw_cpu:.2f}; --stream (libpulse) / --stream: "
              f"{pulse_cpu / tool_cpu:.2f}; --stream-both / two pw-record: {both_cpu / two_pw:.2f}")
    print(f"raw stream chunks: {size:.0f} bytes ({size / 32:.1f} ms) every {gap:.1f} ms")
    print_delays(delays)


def measure_delays(server, tool):
    """(name, player latency) -> the tool's click delays behind parec; on PipeWire the tool
    through libpulse too."""
    names = ["quillmere --stream"]
    if server.kind == "pipewire":
        names.append("quillmere --stream (libpulse)")
    return {(name, latency): delay_round(server, tool, latency, name)
            for name in names for latency in (40, 2000)}


def print_delays(delays):
    for (name, latency), diffs in delays.items():
        label = f"click delay behind parec, {name}, {latency} ms player"
        if diffs:
            print(f"{label}: mean {statistics.mean(diffs):+.1f} ms, median "
                  f"{statistics.median(diffs):+.1f} (min {min(diffs):+.1f}, max "
                  f"{max(diffs):+.1f}, {len(diffs)} clicks)")
        else:
            print(f"{label}: no clicks matched")


if __name__ == "__main__":
    main()
