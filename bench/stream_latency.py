#!/usr/bin/env python3
"""Measures the raw stream's chunk sizes and the delay from a sound to its bytes on stdout.

Run against a sound server whose default output is idle (PULSE_SERVER may point at a private
one): bench/stream_latency.py build/default/quillmere
It starts `quillmere --stream`, waits until silence flows, then plays short clicks through
pacat with a 5 ms playback buffer and times when each click's samples come out.
Any other command that writes 16 kHz mono s16le can be measured the same way, for comparison:
bench/stream_latency.py -- parec --latency-msec=10 --raw --format=s16le --rate=16000 --channels=1
"""
import array
import math
import os
import statistics
import subprocess
import sys
import threading
import time

if len(sys.argv) > 1 and sys.argv[1] == "--":
    command = sys.argv[2:]
else:
    command = [sys.argv[1] if len(sys.argv) > 1 else "build/default/quillmere", "--stream"]
tool = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
reads = []  # (time, bytes)
lock = threading.Lock()


def reader():
    fd = tool.stdout.fileno()
    while True:
        chunk = os.read(fd, 65536)
        if not chunk:
            return
        with lock:
            reads.append((time.monotonic(), chunk))


threading.Thread(target=reader, daemon=True).start()
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    with lock:
        if sum(len(c) for _, c in reads) > 32000:
            break
    time.sleep(0.01)

# Chunks while nothing plays: a playing client with a short buffer makes the server render, and
# so deliver, in smaller pieces.
time.sleep(2)
with lock:
    quiet = reads[10:]

delays = []
for _ in range(10):
    click = array.array("f", [0.5 if i < 48 else 0.0 for i in range(4800)] * 2)
    with lock:
        start_index = len(reads)
    started = time.monotonic()
    player = subprocess.run(
        ["pacat", "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=1",
         "--latency-msec=5", "--process-time-msec=2"], input=click.tobytes())
    time.sleep(0.3)
    with lock:
        later = reads[start_index:]
    for t, chunk in later:
        samples = array.array("h", chunk[: len(chunk) // 2 * 2])
        if any(abs(s) > 3000 for s in samples):
            delays.append((t - started) * 1000)
            break

tool.terminate()
tool.wait()
sizes = [len(c) for _, c in quiet]
gaps = [(b[0] - a[0]) * 1000 for a, b in zip(quiet, quiet[1:])]
print(f"chunks: median {statistics.median(sizes)} bytes "
      f"({statistics.median(sizes) / 32:.1f} ms), median gap {statistics.median(gaps):.1f} ms")
if delays:
    print(f"sound to stdout: median {statistics.median(delays):.1f} ms, "
          f"max {max(delays):.1f} ms over {len(delays)} clicks (includes pacat's start-up)")
