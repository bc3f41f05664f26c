#!/usr/bin/env python3
"""A private PulseAudio server for tests that run programs against a sound server.

It lives in a temporary directory of its own and is reachable only through its own socket: a
48 kHz float32 stereo null sink (the virtual output) is the default sink, and a pipe source
(the virtual microphone, 48 kHz s16le mono, fed through a FIFO) is the default source. It never
touches a server of the machine's, and its clients never autospawn one.

From Python:

    with PrivatePulse() as server:
        subprocess.run([...], env=server.environ())

From anything else, as a process that prints the variables a client needs, then "READY", and
tears everything down when its standard input closes or it gets SIGTERM or SIGINT:

    python3 private_pulse.py [--no-microphone] [--feed-microphone HZ] [--tone HZ]

or around one command, whose exit status it returns:

    python3 private_pulse.py [options] -- COMMAND [ARGUMENT...]
"""

import argparse
import fcntl
import math
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SINK = "quillmere_test_out"
MONITOR = SINK + ".monitor"
SINK_RATE = 48000
MICROPHONE = "quillmere_test_mic"
MICROPHONE_RATE = 48000

_START_TIMEOUT = 10.0
_STOP_GRACE = 5.0


def _wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    delay = 0.005
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError(f"the private pulseaudio did not start: {what}")
        time.sleep(delay)
        delay = min(delay * 2, 0.05)


def _sine(frequency, amplitude, rate, start, count):
    step = 2 * math.pi * frequency / rate
    return [amplitude * math.sin(step * (start + i)) for i in range(count)]


class PrivatePulse:
    """Starts on construction; close() (or leaving a `with` block) stops it and removes its
    directory. Raises RuntimeError, with what pulseaudio printed, if it does not come up."""

    def __init__(self, microphone=True):
        self.microphone = microphone
        self.directory = tempfile.mkdtemp(prefix="quillmere-pulse-")
        self._daemon = None
        self._waker = None
        self._threads = []
        self._stopping = threading.Event()
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    @property
    def address(self):
        return "unix:" + os.path.join(self.directory, "native")

    @property
    def fifo(self):
        return os.path.join(self.directory, "microphone.fifo")

    def env(self):
        """The variables that point a client at this server. A value of None means unset."""
        return {
            "PULSE_SERVER": self.address,
            "PULSE_CLIENTCONFIG": self._path("client.conf"),
            "PULSE_SINK": None,
            "PULSE_SOURCE": None,
        }

    def environ(self, base=None):
        """A whole environment for a child: `base` (os.environ by default) with env() applied."""
        environment = dict(os.environ if base is None else base)
        for name, value in self.env().items():
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        return environment

    def unreachable_env(self):
        """Variables for a client that should find no server at all."""
        return dict(self.env(), PULSE_SERVER="unix:" + self._path("no-such-socket"))

    def pactl(self, *arguments):
        return subprocess.run(["pactl", *arguments], env=self.environ(), capture_output=True,
                              text=True, timeout=10, check=True).stdout

    def feed_microphone(self, frequency=440.0, amplitude=0.5):
        """Writes a sine into the microphone's FIFO in real time until close()."""
        if not self.microphone:
            raise RuntimeError("this server has no microphone")
        # Opening for writing does not block: the pipe source holds the reading end.
        fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        # What piles up while nobody records arrives in a burst at the next recorder; a small
        # pipe (85 ms) keeps that short.
        try:
            fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, 8192)
        except OSError:
            pass
        self._spawn(self._feed, fd, frequency, amplitude)

    def play_tone(self, frequency=1000.0, amplitude=0.5):
        """Plays a sine into the virtual output until close()."""
        player = subprocess.Popen(
            ["pacat", "--playback", "--raw", "--format=float32le", f"--rate={SINK_RATE}",
             "--channels=1", "--client-name=quillmere-test-tone", "-d", SINK],
            stdin=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.environ())
        self._spawn(self._play, player, frequency, amplitude)

    def close(self):
        self._stopping.set()
        for thread in self._threads:
            thread.join()
        for child in (self._waker, self._daemon):
            if child is not None and child.poll() is None:
                child.terminate()
                try:
                    child.wait(_STOP_GRACE)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        shutil.rmtree(self.directory, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def log(self):
        try:
            with open(self._path("server.log"), errors="replace") as log:
                return log.read()
        except OSError:
            return ""

    def _path(self, name):
        return os.path.join(self.directory, name)

    def _start(self):
        if any(c.isspace() for c in self.directory):
            # PULSE_SERVER holds a whitespace-separated list of servers.
            raise RuntimeError(f"the server's directory must not contain whitespace: "
                               f"{self.directory} (set TMPDIR elsewhere)")
        for name in ("home", "runtime", "state", "config"):
            os.mkdir(self._path(name))
        with open(self._path("daemon.conf"), "w") as conf:
            conf.write("; private test server: built-in defaults only\n")
        with open(self._path("client.conf"), "w") as conf:
            conf.write("autospawn = no\nauto-connect-localhost = no\nauto-connect-display = no\n"
                       f"cookie-file = {self._path('client-cookie')}\n")
        script = [f"load-module module-null-sink sink_name={SINK} format=float32le "
                  f"rate={SINK_RATE} channels=2 norewinds=1",
                  f"set-default-sink {SINK}"]
        if self.microphone:
            script += [f"load-module module-pipe-source source_name={MICROPHONE} "
                       f"file={self.fifo} format=s16le rate={MICROPHONE_RATE} channels=1",
                       f"set-default-source {MICROPHONE}"]
        # Last: once the socket accepts, everything above is loaded.
        script.append(f"load-module module-native-protocol-unix socket={self._path('native')} "
                      "auth-anonymous=1 auth-cookie-enabled=0")
        with open(self._path("server.pa"), "w") as conf:
            conf.write("\n".join(script) + "\n")

        environment = dict(os.environ)
        for name in ("PULSE_SERVER", "DISPLAY", "PULSE_SINK", "PULSE_SOURCE"):
            environment.pop(name, None)
        environment.update({
            "HOME": self._path("home"),
            "XDG_RUNTIME_DIR": self._path("runtime"),
            "XDG_CONFIG_HOME": self._path("config"),
            "PULSE_RUNTIME_PATH": self._path("runtime"),
            "PULSE_STATE_PATH": self._path("state"),
            "PULSE_CONFIG_PATH": self._path("config"),
            "PULSE_CONFIG": self._path("daemon.conf"),
            "PULSE_CLIENTCONFIG": self._path("client.conf"),
            # Off the session bus, where a real daemon may own PulseAudio's name.
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + self._path("no-session-bus"),
        })
        with open(self._path("server.log"), "wb") as log:
            self._daemon = subprocess.Popen(
                ["pulseaudio", "-n", "--daemonize=no", "--system=no", "--use-pid-file=no",
                 "--exit-idle-time=-1", "--realtime=no", "--high-priority=no",
                 "--log-target=stderr", "-F", self._path("server.pa")],
                cwd=self.directory, env=environment, stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=log)

        def accepts():
            if self._daemon.poll() is not None:
                raise RuntimeError(f"pulseaudio exited with status {self._daemon.returncode}: "
                                   + self.log())
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
                return probe.connect_ex(self._path("native")) == 0

        _wait_for(accepts, _START_TIMEOUT, "its socket did not answer; it printed: " + self.log())
        sources = self.pactl("list", "short", "sources")
        for wanted in [MONITOR] + ([MICROPHONE] if self.microphone else []):
            if f"\t{wanted}\t" not in sources:
                raise RuntimeError(f"{wanted} is missing; pulseaudio printed: " + self.log())
        self._wake_sink()

    def _wake_sink(self):
        # An idle null sink renders two seconds at a time, so a new recorder may wait that long
        # for its first data. A low-latency recorder on the monitor keeps it at a real device's
        # pace; suspending and resuming restarts the sink's clock at that pace at once.
        self._waker = subprocess.Popen(
            ["parec", "-d", MONITOR, "--raw", "--format=float32le", f"--rate={SINK_RATE}",
             "--channels=2", "--latency-msec=20", "--client-name=quillmere-test-sink-waker"],
            env=self.environ(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _wait_for(lambda: self.pactl("list", "short", "source-outputs").strip(), _START_TIMEOUT,
                  "the recorder that keeps the sink awake did not connect")
        self.pactl("suspend-sink", SINK, "1")
        self.pactl("suspend-sink", SINK, "0")

    def _spawn(self, target, *arguments):
        thread = threading.Thread(target=target, args=arguments, daemon=True)
        self._threads.append(thread)
        thread.start()

    def _feed(self, fd, frequency, amplitude):
        frames = MICROPHONE_RATE // 100  # 10 ms
        index = 0
        due = time.monotonic()
        try:
            while not self._stopping.wait(max(0.0, due - time.monotonic())):
                samples = _sine(frequency, amplitude * 32767, MICROPHONE_RATE, index, frames)
                chunk = struct.pack(f"<{frames}h", *(round(s) for s in samples))
                try:
                    os.write(fd, chunk)
                except BlockingIOError:
                    pass  # Nobody records: the source is not reading. Real time moves on.
                index += frames
                due += 0.01
                if time.monotonic() - due > 0.05:
                    due = time.monotonic()  # Stalled: restart the clock rather than burst.
        finally:
            os.close(fd)

    def _play(self, player, frequency, amplitude):
        frames = SINK_RATE // 10
        index = 0
        try:
            while not self._stopping.is_set():
                samples = _sine(frequency, amplitude, SINK_RATE, index, frames)
                # pacat reads only as fast as the sink plays: this blocks at the sink's pace.
                player.stdin.write(struct.pack(f"<{frames}f", *samples))
                index += frames
        except (BrokenPipeError, ValueError):
            pass
        finally:
            player.terminate()
            player.wait()
            try:
                player.stdin.close()
            except BrokenPipeError:
                pass


def _main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--no-microphone", action="store_true",
                        help="no pipe source: the server has no microphone at all")
    parser.add_argument("--feed-microphone", type=float, metavar="HZ",
                        help="feed the microphone a sine of this frequency in real time")
    parser.add_argument("--tone", type=float, metavar="HZ",
                        help="play a sine of this frequency into the virtual output")
    parser.add_argument("command", nargs=argparse.REMAINDER,
                        help="-- COMMAND [ARGUMENT...] to run against the server")
    options = parser.parse_args()
    command = options.command[1:] if options.command[:1] == ["--"] else options.command

    def stop(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    try:
        with PrivatePulse(microphone=not options.no_microphone) as server:
            if options.feed_microphone:
                server.feed_microphone(options.feed_microphone)
            if options.tone:
                server.play_tone(options.tone)
            if command:
                return subprocess.run(command, env=server.environ()).returncode
            for name, value in server.env().items():
                print(f"{name}={value}" if value is not None else f"-{name}")
            print("UNREACHABLE_PULSE_SERVER=" + server.unreachable_env()["PULSE_SERVER"])
            print("READY", flush=True)
            # Until whoever started us closes our standard input (or dies).
            while sys.stdin.buffer.read1(4096):
                pass
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(_main())
