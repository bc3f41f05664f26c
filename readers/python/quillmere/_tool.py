"""The tool as a child process, read with blocking calls."""

import os
import queue
import select
import signal
import subprocess
import threading
import time
from typing import Any, Dict, Iterator, List, Optional, Tuple

from ._protocol import (Application, Device, FrameError, FrameParser, QuillmereError, StatusBook,
                        WholeSamples, capture_arguments, environment, listing_failure, mode_of,
                        parse_applications, parse_devices, parse_event, rate_of,
                        record_arguments, stream_both_arguments)

_READ_SIZE = 65536


class Quillmere:
    """Starts `binary arguments...` at once and reads what it says.

    env: variables to set in the inherited environment (None as a value removes one).
    on_status: called with each Status as it arrives, on a reader thread.
    events: hand the tool a pipe for its events (`--events-fd`), read on a thread of its own
    so that they never hold the audio up; events() yields them, and on_event (which turns
    events on by itself) is called with each on that thread. Every event is a dict as the
    tool wrote it: "event", "sample" and, for most, "source"; a line that is not one comes as
    {"event": "malformed", "line", "error"}.
    timeout: seconds after which the tool is stopped (SIGTERM) as by cancel(); timed_out says
    it was.
    Leaving a `with` block stops the tool (SIGTERM) and waits for it, and raises QuillmereError
    if it failed and no call has raised that yet; when the block raised, the tool is only
    stopped.
    """

    def __init__(self, arguments=(), *, binary: str = "quillmere", env=None, on_status=None,
                 events: bool = False, on_event=None, timeout: Optional[float] = None):
        self.arguments = [str(argument) for argument in arguments]
        self.mode = mode_of(self.arguments)
        self.timed_out = False
        self._book = StatusBook(on_status)
        self._changed = threading.Condition()
        self._exited = False
        self._terminated = False
        self._reported = False  # a failure was raised to the caller once already
        self._on_event = on_event
        self._events: Optional[queue.SimpleQueue] = None
        self._events_reader: Optional[threading.Thread] = None
        self._timer: Optional[threading.Timer] = None
        events_fd = write_fd = None
        if events or on_event is not None:
            # The tool writes where it is told: the write end keeps its number in the child.
            events_fd, write_fd = os.pipe()
            self.arguments.append(f"--events-fd={write_fd}")
        try:
            self.process = subprocess.Popen(
                [binary, *self.arguments], stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL if self.mode == "file" else subprocess.PIPE,
                stderr=subprocess.PIPE, env=environment(os.environ, env),
                pass_fds=() if write_fd is None else (write_fd,))
        except BaseException:
            if events_fd is not None:
                os.close(events_fd)
            raise
        finally:
            if write_fd is not None:
                os.close(write_fd)  # the child's copy is the only one: its end is the pipe's
        self._stderr_reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._stderr_reader.start()
        if events_fd is not None:
            self._events = queue.SimpleQueue()
            self._events_reader = threading.Thread(
                target=self._read_events, args=(os.fdopen(events_fd, "rb"),), daemon=True)
            self._events_reader.start()
        if timeout is not None:
            self._timer = threading.Timer(timeout, self._expire)
            self._timer.daemon = True
            self._timer.start()

    @property
    def rate(self) -> int:
        """Samples per second of everything the tool delivers: what `--rate` asked for, else
        SAMPLE_RATE. A count of samples over this is seconds."""
        return rate_of(self.arguments)

    @property
    def returncode(self) -> Optional[int]:
        """The exit status once the tool has ended (negative: the signal), else None."""
        with self._changed:
            return self.process.returncode if self._exited else None

    @property
    def status_lines(self):
        with self._changed:
            return list(self._book.lines)

    def wait_started(self, timeout: Optional[float] = None) -> None:
        """Returns once the tool prints STARTED; raises QuillmereError if it ends first."""
        self._wait_for(lambda: self._book.started, timeout, "STARTED")

    def wait_done(self, timeout: Optional[float] = None) -> str:
        """File mode: waits for the recording to finish and returns its absolute path."""
        self._wait_for(lambda: self._book.done is not None and self._exited, timeout, "DONE")
        if self.process.returncode != 0:
            raise self._failure()
        return self._book.done

    def chunks(self) -> Iterator[bytes]:
        """--stream: the raw mono s16le bytes at self.rate as they are read, in whole samples.

        Ends when the tool ends cleanly (SIGTERM); raises QuillmereError when it fails.
        """
        self._expect_mode("stream")
        samples = WholeSamples()
        for data in self._read_stdout():
            if data := samples.feed(data):
                yield data
        self._finish()

    def frames(self) -> Iterator[Tuple[int, "array"]]:
        """--stream-both: (SYSTEM_AUDIO or MICROPHONE, samples as array('h')) per frame, and
        (HEARD_MICROPHONE, samples) too with `--echo-cancel=keep`."""
        self._expect_mode("stream-both")
        parser = FrameParser()
        for data in self._read_stdout():
            yield from parser.feed(data)
        self._finish()
        if parser.pending:
            self._reported = True
            raise FrameError(f"the stream ended inside a frame ({parser.pending} bytes)",
                             self.process.returncode, self.status_lines)

    def events(self, timeout: Optional[float] = None) -> Iterator[Dict[str, Any]]:
        """The tool's events in the order it wrote them, until it closes their pipe (it ends).

        Raises TimeoutError when none arrives within `timeout` seconds, ValueError when the tool
        was started without events. Meant for a thread of its own, or for a stream that only
        needs its events: the audio is read apart from them.
        """
        if self._events is None:
            raise ValueError("the tool runs without events: pass events=True")
        while True:
            try:
                event = self._events.get(timeout=timeout)
            except queue.Empty:
                raise TimeoutError(f"no event from quillmere within {timeout} s") from None
            if event is None:
                self._events.put(None)  # for the next caller too
                return
            yield event

    def cancel(self) -> None:
        """Sends the tool SIGTERM unless it has ended, from any thread, and returns at once:
        a stream being read then ends as after stop(), and is no failure."""
        with self._changed:
            if not self._exited and not self._terminated:
                self._terminated = True
                self.process.send_signal(signal.SIGTERM)

    def stop(self, timeout: float = 10.0) -> int:
        """Sends SIGTERM unless the tool has ended, waits for it and returns its exit status.

        Audio still unread is thrown away. Raises QuillmereError if the tool failed, and kills
        it if it has not ended within `timeout` seconds.
        """
        deadline = time.monotonic() + timeout
        self.cancel()
        self._drain(deadline)
        with self._changed:
            ended = self._changed.wait_for(lambda: self._exited,
                                           max(0.0, deadline - time.monotonic()))
        if not ended:
            self.process.kill()
            self._stderr_reader.join()
            self._reported = True
            raise QuillmereError(f"quillmere did not stop within {timeout} s",
                                 self.process.returncode, self.status_lines)
        if not self._ended_well():
            raise self._failure()
        return self.process.returncode

    def close(self) -> None:
        """Stops the tool if it runs, ignoring how it ended, and releases the pipes."""
        try:
            if self.returncode is None:
                self.stop()
        except QuillmereError:
            pass
        finally:
            if self._timer is not None:
                self._timer.cancel()
            if self.process.poll() is None:
                self.process.kill()
            self._stderr_reader.join()
            if self._events_reader is not None:
                self._events_reader.join()
            if self.process.stdout is not None:
                self.process.stdout.close()
            self.process.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, traceback):
        try:
            if exc_type is None and not self._reported:
                self.stop()
        finally:
            self.close()

    def _read_stderr(self):
        for raw in self.process.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._changed:
                self._book.add(line)
                self._changed.notify_all()
        self.process.wait()
        with self._changed:
            self._exited = True
            self._changed.notify_all()

    def _read_events(self, pipe):
        with pipe:
            for raw in pipe:
                line = raw.decode("utf-8", "replace").rstrip("\n")
                if not line:
                    continue
                event = parse_event(line)
                self._events.put(event)
                if self._on_event is not None:
                    self._on_event(event)
        self._events.put(None)

    def _expire(self):
        with self._changed:
            if not self._exited and not self._terminated:
                self.timed_out = True
        self.cancel()

    def _wait_for(self, reached, timeout, what):
        with self._changed:
            finished = self._changed.wait_for(lambda: reached() or self._exited, timeout)
            if reached():
                return
        if not finished:
            raise TimeoutError(f"quillmere did not print {what} within {timeout} s")
        raise self._failure()

    def _expect_mode(self, mode):
        if self.mode != mode:
            raise ValueError(f"the tool runs in {self.mode} mode, not {mode}")

    def _read_stdout(self):
        fd = self.process.stdout.fileno()
        while True:
            data = os.read(fd, _READ_SIZE)
            if not data:
                return
            yield data

    def _drain(self, deadline):
        """Reads standard output to its end, so a tool blocked on a full pipe can stop."""
        if self.process.stdout is None or self.process.stdout.closed:
            return
        fd = self.process.stdout.fileno()
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0] or not os.read(fd, _READ_SIZE):
                return

    def _finish(self):
        with self._changed:
            self._changed.wait_for(lambda: self._exited)
        if not self._ended_well():
            raise self._failure()

    def _failure(self):
        self._reported = True
        return self._book.failure(self.process.returncode)

    def _ended_well(self):
        return self._book.ended_well(self.process.returncode, self._terminated)


# Every one of these takes, besides the Quillmere options: apps (`--app=NAME` each: system audio is
# only what those applications play) or exclude_apps (`--exclude-app=NAME` each: all but what
# they play), output and mic (`--output=NAME`, `--mic=NAME`: that device instead of the default,
# by name or description, any case) and rate (`--rate=HZ`, 8000 to 48000).

def stream(*, apps=None, exclude_apps=None, output=None, mic=None, rate=None,
           **options) -> Quillmere:
    """`quillmere --stream`: read with chunks()."""
    return Quillmere(["--stream"] + capture_arguments(apps, exclude_apps, output, mic, rate),
                     **options)


def stream_both(*, echo_cancel=False, apps=None, exclude_apps=None, output=None, mic=None,
                rate=None, **options) -> Quillmere:
    """`quillmere --stream-both`: read with frames(). With echo_cancel=True (`--echo-cancel`),
    the microphone's frames come without the echo of what the computer plays; with "keep"
    (`--echo-cancel=keep`), HEARD_MICROPHONE frames also bring the microphone as it came, on
    the same clock. Another value raises ValueError."""
    return Quillmere(stream_both_arguments(echo_cancel, apps=apps, exclude_apps=exclude_apps,
                                           output=output, mic=mic, rate=rate), **options)


def record(path=None, seconds=None, *, apps=None, exclude_apps=None, output=None, mic=None,
           rate=None, **options) -> Quillmere:
    """`quillmere [path [seconds]]`: wait with wait_done()."""
    return Quillmere(record_arguments(path, seconds, apps=apps, exclude_apps=exclude_apps,
                                      output=output, mic=mic, rate=rate), **options)


def _listing(flag, binary, env, timeout):
    done = subprocess.run([binary, flag], stdin=subprocess.DEVNULL, capture_output=True,
                          env=environment(os.environ, env), timeout=timeout)
    if done.returncode != 0:
        raise listing_failure(flag, done.returncode, done.stderr.decode("utf-8", "replace"))
    return done.stdout.decode("utf-8", "replace")


def list_apps(*, binary: str = "quillmere", env=None, timeout: float = 10.0) -> List[Application]:
    """`quillmere --list-apps`: the applications playing now, for a parent to offer a choice
    (pass one's name, binary or process_id as apps). Raises QuillmereError when it fails."""
    return parse_applications(_listing("--list-apps", binary, env, timeout))


def list_devices(*, binary: str = "quillmere", env=None, timeout: float = 10.0) -> List[Device]:
    """`quillmere --list-devices`: the outputs and microphones there are, for a parent to offer
    a choice (pass one's name as output or mic). Raises QuillmereError when it fails."""
    return parse_devices(_listing("--list-devices", binary, env, timeout))
