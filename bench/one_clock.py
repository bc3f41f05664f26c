#!/usr/bin/env python3
"""One clock over a long run: how far each source of --stream-both is from real time, and from
the other, while the microphone's own clock runs fast or slow.

    bench/one_clock.py [--server pulseaudio|pipewire] [--minutes 10] [--pace 1.005]
                       [--tool build/default/quillmere] [--at 1,10,20,60,...]
                       [--echo-cancel]

On a private sound server (tests/private_server.py) a 1 kHz tone plays on the output, and the
microphone's FIFO gets a 440 Hz sine from a writer whose clock runs at `pace` times real time
(1.005: 0.5 % more samples per second than its nominal 48 kHz, a USB microphone with a fast
crystal). PulseAudio's pipe source delivers at its writer's pace, so there the microphone
drifts; PipeWire's reads the pipe at its graph's pace (what the writer has beyond that is lost),
so there the run shows the start and the steady state, not drift.

`quillmere --stream-both` (with --echo-cancel if asked: the microphone then waits for system audio
of the same moment, which shows in its distance from real time) runs for the given minutes; t0 is
when STARTED reaches us on stderr. Its frames are read as they come, counting each source's samples
with the time its latest frame arrived. At each moment (default 1, 10, 20 s, then every minute) it
reports microphone minus system audio (the sample counts' difference, in ms) and each source's
count against the time since t0 at which its latest frame arrived ("from real time", ms; negative
is behind, by the delivery's own delay). A reading is taken just after a frame arrives (with its
partner, when both sources' frames come together); of three readings about 50 ms apart the one with
the smallest |microphone - system| is kept, so one late chunk on a loaded machine does not count as
the tool's. The counts' difference moves by up to a chunk with the phase at which the sources'
frames arrive (PulseAudio's pipe source comes in 10 ms pieces, the output in 20 ms ones); the
difference of the two "from real time" columns is free of that. The worst of each column over the
run is taken the same way every second. Then the tool's CPU (user + system, from /proc/<pid>/stat)
from t0 to the end; how busy the machine was, and its busiest 10 s (the private server runs without
realtime priority, so a busy spell starves it too); the microphone's tone on the tool's clock (a
device followed to real time keeps its own pace: 440 Hz x pace); and how much of each source was
silence after the first second (both play throughout, so that is gaps the tool filled).
"""
import argparse
import array
import os
import shlex
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from private_server import PrivateServer  # noqa: E402

SYSTEM, MICROPHONE = 1, 2
RATE = 16000
TONE_HZ = 440.0
PAIR_GAP = 0.003  # s: frames closer than this arrived together
SETTLED = 2 * RATE  # microphone samples before the tone is measured: past the start


class FramedReader:
    """Reads the tool's framed stdout from a thread: per source, samples so far and when the
    latest frame arrived; the silence in each, and the microphone's tone, for its pace."""

    def __init__(self, stream):
        self.stream = stream
        self.changed = threading.Condition()
        self.frames = 0
        self.count = {SYSTEM: 0, MICROPHONE: 0}
        self.arrived = {SYSTEM: None, MICROPHONE: None}
        self.measured = {SYSTEM: 0, MICROPHONE: 0}
        self.silent = {SYSTEM: 0, MICROPHONE: 0}  # samples of silence after the first second
        self.crossings = 0
        self.tone_samples = 0
        self._previous = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        fd = self.stream.fileno()
        pending = bytearray()
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                with self.changed:
                    self.changed.notify_all()
                return
            now = time.monotonic()
            pending += chunk
            offset = 0
            parsed = []
            while len(pending) - offset >= 5:
                length = int.from_bytes(pending[offset + 1:offset + 5], "little")
                if len(pending) - offset - 5 < length:
                    break
                parsed.append((pending[offset], bytes(pending[offset + 5:offset + 5 + length])))
                offset += 5 + length
            del pending[:offset]
            if not parsed:
                continue
            # Silence and the tone are measured outside the lock: a reading waits only for the
            # counts.
            for source, payload in parsed:
                self._measure(source, payload)
            with self.changed:
                for source, payload in parsed:
                    self.count[source] += len(payload) // 2
                    self.arrived[source] = now
                    self.frames += 1
                self.changed.notify_all()

    def _measure(self, source, payload):
        if source not in self.count:
            raise RuntimeError(f"frame of unknown type {source}")
        samples = array.array("h", payload)
        if sys.byteorder != "little":
            samples.byteswap()
        start = self.measured[source]
        self.measured[source] += len(samples)
        if any(samples):
            if source == MICROPHONE and start >= SETTLED:
                self._count_crossings(samples)
        elif start >= RATE:
            # Both sources play all the time: silence is a gap the tool filled.
            self.silent[source] += len(samples)

    def _count_crossings(self, samples):
        previous = self._previous
        for sample in samples:
            if previous < 0 <= sample:
                self.crossings += 1
            previous = sample
        self._previous = previous
        self.tone_samples += len(samples)

    def microphone_tone_hz(self):
        """Rising zero crossings per second of the microphone's audio (its gaps left out)."""
        if self.tone_samples < RATE:
            return None
        return self.crossings * RATE / self.tone_samples

    def reading(self, t0, timeout=2.0):
        """Just after the next frame arrives: (microphone - system, system from real time,
        microphone from real time) in ms; None where a source has delivered nothing yet."""
        with self.changed:
            seen = self.frames
            if not self.changed.wait_for(lambda: self.frames > seen, timeout):
                return None
            # The two sources' frames often come as a pair a fraction of a millisecond apart
            # (always on PipeWire): a reading between them would be a chunk off.
            for _ in range(5):
                seen = self.frames
                if not self.changed.wait_for(lambda: self.frames > seen, PAIR_GAP):
                    break
            count, arrived = dict(self.count), dict(self.arrived)

        def from_real_time(source):
            if arrived[source] is None:
                return None
            return count[source] * 1000 / RATE - (arrived[source] - t0) * 1000

        between = None
        if arrived[SYSTEM] is not None and arrived[MICROPHONE] is not None:
            between = (count[MICROPHONE] - count[SYSTEM]) * 1000 / RATE
        return between, from_real_time(SYSTEM), from_real_time(MICROPHONE)

    def steady_reading(self, t0):
        """Three readings about 50 ms apart; the one with the smallest |microphone - system|."""
        readings = []
        for i in range(3):
            if i:
                time.sleep(0.05)
            reading = self.reading(t0)
            if reading is not None:
                readings.append(reading)
        if not readings:
            return None
        return min(readings, key=lambda r: float("inf") if r[0] is None else abs(r[0]))


def cpu_seconds(pid):
    """User and system CPU seconds a process has used so far."""
    with open(f"/proc/{pid}/stat") as stat:
        # After the command name, which may hold spaces: utime and stime are the 12th and 13th.
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / ticks, int(fields[12]) / ticks


def machine_cpu_ticks():
    """(busy, total) clock ticks of all the machine's CPUs so far, from /proc/stat."""
    with open("/proc/stat") as stat:
        ticks = [int(field) for field in stat.readline().split()[1:9]]
    return sum(ticks) - ticks[3] - ticks[4], sum(ticks)  # idle and iowait are not busy


def moment_name(seconds):
    if seconds >= 60 and seconds % 60 == 0:
        return f"{seconds / 60:g} min"
    return f"{seconds:g} s"


def ms(value):
    return "n/a" if value is None else f"{value:+.1f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", choices=("pulseaudio", "pipewire"), default="pulseaudio")
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--echo-cancel", action="store_true")
    parser.add_argument("--pace", type=float, default=1.005,
                        help="the microphone writer's clock against real time (default 1.005)")
    parser.add_argument("--tool", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "default", "quillmere"))
    parser.add_argument("--at", help="moments in seconds after STARTED, comma-separated "
                                     "(default 1,10,20, then every minute)")
    args = parser.parse_args()
    tool = os.path.abspath(args.tool)
    duration = args.minutes * 60
    if args.at:
        moments = sorted({float(m) for m in args.at.split(",") if m.strip()})
    else:
        moments = [1.0, 10.0, 20.0] + [60.0 * m for m in range(1, int(args.minutes) + 1)]
    moments = [m for m in moments if 0 < m <= duration]
    # Every second for the worst values, and the asked moments.
    schedule = sorted(set(moments) | {float(s) for s in range(1, int(duration) + 1)})

    rows = {}
    worst = {}  # column -> (value, moment)
    with PrivateServer(kind=args.server) as server:
        server.play_tone(1000.0)
        server.feed_microphone(TONE_HZ, pace=args.pace)
        time.sleep(0.5)  # the player and the feeder under way before the tool looks
        argv = [tool, "--stream-both"] + (["--echo-cancel"] if args.echo_cancel else [])
        process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=server.environ())
        reader = FramedReader(process.stdout)
        started = threading.Event()
        status_lines = []
        t0 = None

        def read_status():
            nonlocal t0
            for line in process.stderr:
                if line == b"STARTED\n" and t0 is None:
                    t0 = time.monotonic()
                    started.set()
                status_lines.append(line.decode(errors="replace").rstrip("\n"))

        status = threading.Thread(target=read_status, daemon=True)
        status.start()
        try:
            if not started.wait(20):
                raise RuntimeError(f"no STARTED in 20 s; stderr: {status_lines}")
            cpu_at_start = cpu_seconds(process.pid)
            machine = [(0.0, machine_cpu_ticks())]
            for moment in schedule:
                delay = t0 + moment - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                if process.poll() is not None:
                    raise RuntimeError(f"the tool exited with status {process.returncode} at "
                                       f"{time.monotonic() - t0:.1f} s; stderr: {status_lines}")
                machine.append((moment, machine_cpu_ticks()))
                reading = reader.steady_reading(t0)
                if reading is None:
                    raise RuntimeError(f"no frame for 2 s at {moment:g} s")
                if moment in moments:
                    rows[moment] = reading
                for column, value in zip(("between", "system", "microphone"), reading):
                    if value is not None and (column not in worst
                                              or abs(value) > abs(worst[column][0])):
                        worst[column] = (value, moment)
                if moment % 60 == 0:
                    print(f"{moment_name(moment)}: microphone - system {ms(reading[0])} ms",
                          file=sys.stderr)
            cpu_at_end = cpu_seconds(process.pid)
            run_seconds = time.monotonic() - t0
        finally:
            if process.poll() is None:
                process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            reader.thread.join(5)
            status.join(5)

    user = cpu_at_end[0] - cpu_at_start[0]
    system = cpu_at_end[1] - cpu_at_start[1]
    command = shlex.join(["python3", os.path.relpath(os.path.abspath(sys.argv[0])),
                          *sys.argv[1:]])
    print(f"`{command}`\n")
    print(f"Server: {args.server}; microphone writer at pace {args.pace:g} "
          f"({(args.pace - 1) * 100:+.2f} %); tool: {tool}\n")
    print("| moment | microphone − system (ms) | system from real time (ms) "
          "| microphone from real time (ms) |")
    print("|---|---:|---:|---:|")
    for moment in moments:
        between, system_rt, microphone_rt = rows[moment]
        print(f"| {moment_name(moment)} | {ms(between)} | {ms(system_rt)} | {ms(microphone_rt)} |")

    def worst_cell(column):
        if column not in worst:
            return "n/a"
        value, moment = worst[column]
        return f"{ms(value)} (at {moment_name(moment)})"

    print(f"| worst, every second | {worst_cell('between')} | {worst_cell('system')} "
          f"| {worst_cell('microphone')} |")
    print()
    print(f"Tool CPU from STARTED to the end: {user + system:.2f} s (user {user:.2f}, "
          f"sys {system:.2f}) over {run_seconds:.0f} s, "
          f"{(user + system) / run_seconds * 100:.2f} % of one core.")
    # A shared machine's busy spell starves the private server too (it runs without realtime
    # priority): excursions that coincide with one are the machine's as much as the tool's.
    (_, (busy0, total0)), (_, (busy1, total1)) = machine[0], machine[-1]
    window = min(10, len(machine) - 1)
    busiest = max(range(window, len(machine)), default=None,
                  key=lambda i: (machine[i][1][0] - machine[i - window][1][0])
                  / max(1, machine[i][1][1] - machine[i - window][1][1]))
    line = f"Machine's CPUs busy over the run: {(busy1 - busy0) / max(1, total1 - total0):.0%}"
    if busiest is not None:
        (start, (b0, n0)), (end, (b1, n1)) = machine[busiest - window], machine[busiest]
        line += (f"; busiest {end - start:g} s: {(b1 - b0) / max(1, n1 - n0):.0%}, "
                 f"from {moment_name(start)} to {moment_name(end)}")
    print(line + ".")
    tone = reader.microphone_tone_hz()
    if tone is None:
        print("Microphone tone: none found.")
    else:
        print(f"Microphone tone on the tool's clock after 2 s, gaps left out: {tone:.2f} Hz "
              f"({(tone / TONE_HZ - 1) * 100:+.3f} % against {TONE_HZ:g} Hz; "
              f"the writer's pace is {(args.pace - 1) * 100:+.3f} %).")
    print(f"Silence after the first second (gaps the tool filled): system audio "
          f"{reader.silent[SYSTEM] * 1000 / RATE:.0f} ms, microphone "
          f"{reader.silent[MICROPHONE] * 1000 / RATE:.0f} ms.")
    print(f"Exit status {process.returncode}; stderr: {' | '.join(status_lines)}")


if __name__ == "__main__":
    main()
