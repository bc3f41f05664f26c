#!/usr/bin/env python3
"""A private sound server for tests that run programs against one: PulseAudio, or PipeWire with
its PulseAudio server.

It lives in a temporary directory of its own and is reachable only through its own socket: a
48 kHz float32 stereo null sink (the virtual output) is the default sink, and a pipe source
(the virtual microphone, 48 kHz s16le mono, fed through a FIFO) is the default source. It never
touches a server of the machine's, and its clients never autospawn one. PipeWire runs as
pipewire, wireplumber and pipewire-pulse on a private D-Bus session bus, configured from
tests/servers/pipewire.

From Python:

    with PrivateServer(kind="pipewire") as server:
        subprocess.run([...], env=server.environ())

From anything else, as a process that prints the variables a client needs, then "READY", and
tears everything down when its standard input closes or it gets SIGTERM or SIGINT:

    python3 private_server.py [--server pulseaudio|pipewire] [--no-microphone]
                              [--feed-microphone HZ] [--tone HZ]

or around one command, whose exit status it returns:

    python3 private_server.py [options] -- COMMAND [ARGUMENT...]
"""

import argparse
import collections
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

KINDS = ("pulseaudio", "pipewire")
SINK = "quillmere_test_out"
MONITOR = SINK + ".monitor"
SINK_RATE = 48000
SINK_CHANNELS = 2  # float32le
MICROPHONE = "quillmere_test_mic"
MICROPHONE_RATE = 48000  # s16le mono

_PIPEWIRE_CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "servers", "pipewire")
_START_TIMEOUT = 20.0
_STOP_GRACE = 5.0
_NAMES = {"pulseaudio": "PulseAudio", "pipewire": "PipeWire"}


def _sine(frequency, amplitude, rate, start, count):
    step = 2 * math.pi * frequency / rate
    return [amplitude * math.sin(step * (start + i)) for i in range(count)]


def _accepts(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
        return probe.connect_ex(path) == 0


def _interesting_lines(log):
    """The errors if there are any, else all of it: the root and D-Bus warnings are always there."""
    errors = [line for line in log.splitlines() if line.startswith("E:") or "[E]" in line]
    return "\n".join(errors) if errors else log


class PrivateServer:
    """Starts on construction; close() (or leaving a `with` block) stops it and removes its
    directory. Raises RuntimeError, with what the server printed, if it does not come up.

    keep_sink_awake (PulseAudio only): an idle null sink renders two seconds at a time, so a new
    recorder may wait that long for its first data; a low-latency recorder on the monitor keeps
    the sink at a real device's pace, but also sets the sink's latency. Measurements of what a
    recorder does to the sink turn it off."""

    def __init__(self, kind="pulseaudio", microphone=True, keep_sink_awake=True):
        if kind not in KINDS:
            raise ValueError(f"unknown sound server {kind!r}: one of {', '.join(KINDS)}")
        self.kind = kind
        self.microphone = microphone
        self.keep_sink_awake = keep_sink_awake
        self.directory = tempfile.mkdtemp(
            prefix="quillmere-pulse-" if kind == "pulseaudio" else "quillmere-pw-")
        self._bus = None
        self._daemons = []  # (name, Popen) in start order
        self._waker = None
        self._launched = []  # names, for their logs
        self._threads = []
        self._stopping = threading.Event()
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    @property
    def address(self):
        if self.kind == "pulseaudio":
            return "unix:" + self._path("native")
        return "unix:" + self._path("runtime", "pulse", "native")

    @property
    def fifo(self):
        return self._path("microphone.fifo")

    def env(self, native=True):
        """The variables that point a client at this server. A value of None means unset.

        PipeWire's own API is reached at its socket (an absolute path, so the library never
        falls back to a machine-wide daemon); with native=False, or for PulseAudio, at a path
        where nothing answers, so a client that prefers it goes through the PulseAudio protocol.
        """
        pipewire = native and self.kind == "pipewire"
        return {
            "PULSE_SERVER": self.address,
            "PULSE_CLIENTCONFIG": self._path("client.conf"),
            "PULSE_SINK": None,
            "PULSE_SOURCE": None,
            "PIPEWIRE_REMOTE": self._path("runtime", "pipewire-0") if pipewire
            else self._path("no-pipewire"),
            "PIPEWIRE_NODE": None,
        }

    def environ(self, base=None, native=True):
        """A whole environment for a child: `base` (os.environ by default) with env() applied."""
        environment = dict(os.environ if base is None else base)
        for name, value in self.env(native).items():
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        return environment

    def unreachable_env(self):
        """Variables for a client that should find no server at all."""
        return dict(self.env(), PULSE_SERVER="unix:" + self._path("no-such-socket"),
                    PIPEWIRE_REMOTE=self._path("no-pipewire"))

    def pactl(self, *arguments):
        return subprocess.run(["pactl", *arguments], env=self.environ(), capture_output=True,
                              text=True, timeout=10, check=True).stdout

    def feed_microphone(self, frequency=440.0, amplitude=0.5, pace=1.0):
        """Writes a sine into the microphone's FIFO in real time until close(). `pace` is the
        writer's clock against real time: 1.005 writes 0.5 % more samples per second than its
        nominal rate, as a microphone with a fast crystal delivers."""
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
        self._spawn(self._feed, fd, frequency, amplitude, pace)

    def play_tone(self, frequency=1000.0, amplitude=0.5):
        """Plays a sine into the virtual output until close()."""
        player = subprocess.Popen(
            ["pacat", "--playback", "--raw", "--format=float32le", f"--rate={SINK_RATE}",
             "--channels=1", "--client-name=quillmere-test-tone", "-d", SINK],
            stdin=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.environ())
        self._spawn(self._play, player, frequency, amplitude)

    def server_pids(self):
        """The running processes of the server itself: pulseaudio, or pipewire, wireplumber and
        pipewire-pulse (not their bus)."""
        return [daemon.pid for _, daemon in self._daemons if daemon.poll() is None]

    def server_cpu_seconds(self):
        """User plus system CPU the server's processes have used so far."""
        ticks = os.sysconf("SC_CLK_TCK")
        total = 0
        for pid in self.server_pids():
            try:
                with open(f"/proc/{pid}/stat") as stat:
                    # After the command name, which may hold spaces: utime and stime are the
                    # 12th and 13th fields.
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            total += int(fields[11]) + int(fields[12])
        return total / ticks

    def configured_latency_ms(self, sink=SINK):
        """The latency the server has set a sink to, from `pactl list sinks`; None when it says
        none (PipeWire always says 0)."""
        current = None
        for line in self.pactl("list", "sinks").splitlines():
            line = line.strip()
            if line.startswith("Name: "):
                current = line[len("Name: "):]
            elif current == sink and line.startswith("Latency: "):
                words = line.split("configured ", 1)
                if len(words) < 2:
                    return None
                usec = float(words[1].split()[0])
                return usec / 1000 if usec > 0 else None
        return None

    def close(self):
        self._stopping.set()
        for thread in self._threads:
            thread.join()
        self._threads = []
        # Clients of the PulseAudio protocol first, then the session manager, the graph, the bus.
        children = [self._waker] + [daemon for _, daemon in reversed(self._daemons)] + [self._bus]
        for child in children:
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
        """Everything the server's processes have printed so far."""
        text = ""
        for name in self._launched:
            try:
                with open(self._path(name + ".log"), errors="replace") as log:
                    text += log.read()
            except OSError:
                pass
        return text

    def _path(self, *names):
        return os.path.join(self.directory, *names)

    def _start(self):
        if any(c.isspace() for c in self.directory):
            # PULSE_SERVER holds a whitespace-separated list of servers.
            raise RuntimeError(f"the server's directory must not contain whitespace: "
                               f"{self.directory} (set TMPDIR elsewhere)")
        self._write_files()
        deadline = time.monotonic() + _START_TIMEOUT
        if self.kind == "pulseaudio":
            self._launch("pulseaudio", [
                "pulseaudio", "-n", "--daemonize=no", "--system=no", "--use-pid-file=no",
                "--exit-idle-time=-1", "--realtime=no", "--high-priority=no",
                "--log-target=stderr", "-F", self._path("server.pa")])
            self._wait("the socket accepting", deadline, lambda: _accepts(self._path("native")))
        else:
            self._start_pipewire(deadline)
        self._wait("the PulseAudio protocol answering", deadline, self._answers)
        self._load_sink()
        self._set_default("sink", SINK)
        if self.microphone:
            self._load_microphone()
            self._set_default("source", MICROPHONE)
        if self.kind == "pulseaudio" and self.keep_sink_awake:
            self._wake_sink(deadline)

    def _write_files(self):
        for name in ("home", "runtime", "state", "config", "cache", "data"):
            os.mkdir(self._path(name))
        os.chmod(self._path("runtime"), 0o700)
        # Clients never start a daemon of their own, nor write a cookie into the real home.
        with open(self._path("client.conf"), "w") as conf:
            conf.write("autospawn = no\nauto-connect-localhost = no\nauto-connect-display = no\n"
                       f"cookie-file = {self._path('client-cookie')}\n")
        if self.kind == "pulseaudio":
            # Pure defaults, whatever /etc/pulse/daemon.conf says on this machine; only the
            # socket is loaded at start, the devices come through the protocol as on PipeWire.
            with open(self._path("daemon.conf"), "w") as conf:
                conf.write("; private test server: built-in defaults only\n")
            with open(self._path("server.pa"), "w") as script:
                script.write(f"load-module module-native-protocol-unix "
                             f"socket={self._path('native')} "
                             "auth-anonymous=1 auth-cookie-enabled=0\n")
            return
        # PipeWire reads only these files: the private graph, its PulseAudio server, its session
        # manager (a copy of the stock one, cut down), and a private bus.
        pipewire = self._path("config", "pipewire")
        wireplumber = self._path("config", "wireplumber")
        os.makedirs(pipewire)
        for name in ("pipewire.conf", "pipewire-pulse.conf"):
            shutil.copyfile(os.path.join(_PIPEWIRE_CONFIG, name), os.path.join(pipewire, name))
        shutil.copyfile("/usr/share/pipewire/client.conf", os.path.join(pipewire, "client.conf"))
        shutil.copytree("/usr/share/wireplumber", wireplumber)
        shutil.copyfile(os.path.join(_PIPEWIRE_CONFIG, "wireplumber.conf"),
                        os.path.join(wireplumber, "wireplumber.conf"))
        os.makedirs(os.path.join(wireplumber, "main.lua.d"), exist_ok=True)
        shutil.copyfile(os.path.join(_PIPEWIRE_CONFIG, "51-private.lua"),
                        os.path.join(wireplumber, "main.lua.d", "51-private.lua"))
        with open(os.path.join(_PIPEWIRE_CONFIG, "session-bus.conf")) as template:
            bus = template.read().replace("@BUS_SOCKET@", self._path("bus"))
        with open(self._path("session-bus.conf"), "w") as conf:
            conf.write(bus)

    def _daemon_environment(self):
        environment = {
            "PATH": os.environ.get("PATH", os.defpath),
            "HOME": self._path("home"),
            "XDG_RUNTIME_DIR": self._path("runtime"),
            "XDG_CONFIG_HOME": self._path("config"),
            "XDG_STATE_HOME": self._path("state"),
            "XDG_CACHE_HOME": self._path("cache"),
            "XDG_DATA_HOME": self._path("data"),
            "PULSE_CLIENTCONFIG": self._path("client.conf"),
            # Keeps the daemons off the user's buses, where a real server may own its names.
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + self._path("bus"),
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + self._path("no-system-bus"),
            "LANG": "C.UTF-8",
        }
        if self.kind == "pulseaudio":
            environment.update({
                "PULSE_RUNTIME_PATH": self._path("runtime"),
                "PULSE_STATE_PATH": self._path("state"),
                "PULSE_CONFIG_PATH": self._path("config"),
                "PULSE_CONFIG": self._path("daemon.conf"),
            })
        else:
            environment.update({
                "PIPEWIRE_RUNTIME_DIR": self._path("runtime"),
                "PULSE_RUNTIME_PATH": self._path("runtime", "pulse"),
                "PIPEWIRE_CONFIG_DIR": self._path("config", "pipewire"),
                "WIREPLUMBER_CONFIG_DIR": self._path("config", "wireplumber"),
            })
        return environment

    def _launch(self, name, argv):
        with open(self._path(name + ".log"), "wb") as log:
            # pulseaudio warns that root should use --system, but runs. Realtime and nice levels
            # are left alone so that it behaves as it does for an ordinary user.
            child = subprocess.Popen(argv, cwd=self.directory, env=self._daemon_environment(),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=log)
        self._launched.append(name)
        if name == "dbus-daemon":
            self._bus = child
        else:
            self._daemons.append((name, child))

    def _start_pipewire(self, deadline):
        self._launch("dbus-daemon", [
            "dbus-daemon", "--config-file=" + self._path("session-bus.conf"), "--nofork",
            "--nopidfile", "--nosyslog"])
        self._wait("the session bus socket", deadline, lambda: _accepts(self._path("bus")))
        self._launch("pipewire", ["pipewire"])
        self._wait("the graph's socket", deadline,
                   lambda: _accepts(self._path("runtime", "pipewire-0")))
        # The session manager is ready once it has made the "default" metadata.
        self._launch("wireplumber", ["wireplumber"])
        self._wait("the session manager's defaults", deadline, self._has_default_metadata)
        self._launch("pipewire-pulse", ["pipewire-pulse"])

    def _has_default_metadata(self):
        try:
            listed = subprocess.run(["pw-cli", "ls", "Metadata"], env=self._daemon_environment(),
                                    capture_output=True, text=True, timeout=5)
        except subprocess.TimeoutExpired:
            return False
        return 'metadata.name = "default"' in listed.stdout

    def _answers(self):
        try:
            return subprocess.run(["pactl", "info"], env=self.environ(), capture_output=True,
                                  timeout=5).returncode == 0
        except subprocess.TimeoutExpired:
            return False

    def _wait(self, what, deadline, ready):
        """Waits for `ready`, failing early if a daemon has died."""
        delay = 0.005
        while not ready():
            for name, child in [("dbus-daemon", self._bus)] + self._daemons:
                if child is not None and child.poll() is not None:
                    self._fail(f"{name} exited with status {child.returncode}")
            if time.monotonic() > deadline:
                self._fail(what + " did not happen in time")
            time.sleep(delay)
            delay = min(delay * 2, 0.05)

    def _fail(self, reason):
        raise RuntimeError(f"the private {_NAMES[self.kind]} did not start: {reason}; "
                           f"it printed: {_interesting_lines(self.log())}")

    def _load(self, name, *arguments):
        try:
            self.pactl("load-module", *arguments)
        except subprocess.CalledProcessError as error:
            self._fail(f"cannot make {name}: pactl: {error.stderr.strip()}")

    def _set_default(self, what, name):
        try:
            self.pactl(f"set-default-{what}", name)
        except subprocess.CalledProcessError as error:
            self._fail(f"cannot make {name} the default: pactl: {error.stderr.strip()}")

    def _load_sink(self):
        # PulseAudio: when a new player joins, a rewinding sink renders the start of its sound
        # again and its monitor skips what was rendered first, cutting into the sound's first
        # milliseconds. (PipeWire accepts the argument and has no rewinds anyway.)
        self._load(SINK, "module-null-sink", f"sink_name={SINK}", "format=float32le",
                   f"rate={SINK_RATE}", f"channels={SINK_CHANNELS}", "norewinds=1")

    def _load_microphone(self):
        # PulseAudio's module makes the FIFO itself and refuses one that already exists. It reads
        # the FIFO only while somebody records from it; while nobody writes, recorders get
        # nothing (PipeWire's gives silence at the graph's pace).
        try:
            os.remove(self.fifo)
        except FileNotFoundError:
            pass
        self._load(MICROPHONE, "module-pipe-source", f"source_name={MICROPHONE}",
                   f"file={self.fifo}", "format=s16le", f"rate={MICROPHONE_RATE}", "channels=1")

    def _wake_sink(self, deadline):
        # In the monitor's own format, so the server converts nothing for it, nor sets the sink
        # to another rate when it wakes.
        client = "quillmere-test-sink-waker"
        self._waker = subprocess.Popen(
            ["parec", "-d", MONITOR, "--raw", "--format=float32le", f"--rate={SINK_RATE}",
             f"--channels={SINK_CHANNELS}", "--latency-msec=20", f"--client-name={client}"],
            env=self.environ(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def connected():
            if self._waker.poll() is not None:
                self._fail(f"the recorder that keeps the sink awake exited with status "
                           f"{self._waker.returncode}")
            return client in self.pactl("list", "source-outputs")

        self._wait("the recorder that keeps the sink awake connecting", deadline, connected)
        # Resuming restarts the sink's clock, at the recorder's pace now rather than two
        # seconds on.
        self.pactl("suspend-sink", SINK, "1")
        self.pactl("suspend-sink", SINK, "0")

    def _spawn(self, target, *arguments):
        thread = threading.Thread(target=target, args=arguments, daemon=True)
        self._threads.append(thread)
        thread.start()

    def _feed(self, fd, frequency, amplitude, pace):
        # A pipe source reads what the FIFO holds when its cycle comes and pads the rest with
        # silence, so the writer keeps a lead in it longer than the test graph's longest cycle
        # (2048 frames, 42.7 ms): this thread waking late must not leave a cycle short. What the
        # FIFO cannot take waits in `pending` (a FIFO stays full while nobody records); beyond a
        # few chunks of that, real time moves on without it.
        frames = MICROPHONE_RATE // 100  # 10 ms
        lead, most_pending = 6, 10
        pending = collections.deque()
        index = 0
        due = time.monotonic()
        try:
            while not self._stopping.wait(max(0.0, due - time.monotonic())):
                for _ in range(lead if index == 0 else 1):
                    samples = _sine(frequency, amplitude * 32767, MICROPHONE_RATE, index, frames)
                    pending.append(struct.pack(f"<{frames}h", *(round(s) for s in samples)))
                    index += frames
                while len(pending) > most_pending:
                    pending.popleft()
                while pending:
                    try:
                        os.write(fd, pending[0])  # under PIPE_BUF: all of it or nothing
                    except BlockingIOError:
                        break
                    pending.popleft()
                due += 0.01 / pace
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
    parser.add_argument("--server", choices=KINDS, default="pulseaudio",
                        help="which sound server to run (default: pulseaudio)")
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
        with PrivateServer(kind=options.server, microphone=not options.no_microphone) as server:
            if options.feed_microphone:
                server.feed_microphone(options.feed_microphone)
            if options.tone:
                server.play_tone(options.tone)
            if command:
                return subprocess.run(command, env=server.environ()).returncode
            for name, value in server.env().items():
                print(f"{name}={value}" if value is not None else f"-{name}")
            unreachable = server.unreachable_env()
            print("UNREACHABLE_PULSE_SERVER=" + unreachable["PULSE_SERVER"])
            print("UNREACHABLE_PIPEWIRE_REMOTE=" + unreachable["PIPEWIRE_REMOTE"])
            print("READY", flush=True)
            # Until whoever started us closes our standard input (or dies).
            while sys.stdin.buffer.read1(4096):
                pass
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(_main())
