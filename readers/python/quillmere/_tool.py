"""The tool as a child process, read with blocking calls."""

import os
import select
import signal
import subprocess
import threading
import time
from typing import Iterator, List, Optional, Tuple

from ._protocol import (Application, FrameError, FrameParser, QuillmereError, StatusBook,
                        WholeSamples, application_arguments, environment, mode_of,
                        parse_applications, parse_status, record_arguments,
                        stream_both_arguments)

_READ_SIZE = 65536


class Quillmere:
    """Starts `binary arguments...` at once and reads what it says.

    env: variables to set in the inherited environment (None as a value removes one).
    on_status: called with each Status as it arrives, on a reader thread.
    Leaving a `with` block stops the tool (SIGTERM) and waits for it, and raises QuillmereError
    if it failed and no call has raised that yet; when the block raised, the tool is only
    stopped.
    """

    def __init__(self, arguments=(), *, binary: str = "quillmere", env=None, on_status=None):
        self.arguments = [str(argument) for argument in arguments]
        self.mode = mode_of(self.arguments)
        self._book = StatusBook(on_status)
        self._changed = threading.Condition()
        self._exited = False
        self._terminated = False
        self._reported = False  # a failure was raised to the caller once already
        self.process = subprocess.Popen(
            [binary, *self.arguments], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL if self.mode == "file" else subprocess.PIPE,
            stderr=subprocess.PIPE, env=environment(os.environ, env))
        self._stderr_reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._stderr_reader.start()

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
        """--stream: the raw 16 kHz mono s16le bytes as they are read, in whole samples.

        Ends when the tool ends cleanly (SIGTERM); raises QuillmereError when it fails.
        """
        self._expect_mode("stream")
        samples = WholeSamples()
        for data in self._read_stdout():
            if data := samples.feed(data):
                yield data
        self._finish()

    def frames(self) -> Iterator[Tuple[int, "array"]]:
        """--stream-both: (SYSTEM_AUDIO or MICROPHONE, samples as array('h')) per frame."""
        self._expect_mode("stream-both")
        parser = FrameParser()
        for data in self._read_stdout():
            yield from parser.feed(data)
        self._finish()
        if parser.pending:
            self._reported = True
            raise FrameError(f"the stream ended inside a frame ({parser.pending} bytes)",
                             self.process.returncode, self.status_lines)

    def stop(self, timeout: float = 10.0) -> int:
        """Sends SIGTERM unless the tool has ended, waits for it and returns its exit status.

        Audio still unread is thrown away. Raises QuillmereError if the tool failed, and kills
        it if it has not ended within `timeout` seconds.
        """
        deadline = time.monotonic() + timeout
        with self._changed:
            if not self._exited and not self._terminated:
                self._terminated = True
                self.process.send_signal(signal.SIGTERM)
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
            if self.process.poll() is None:
                self.process.kill()
            self._stderr_reader.join()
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


def stream(*, apps=None, **options) -> Quillmere:
    """`quillmere --stream`: read with chunks(). With apps (`--app=NAME` each), system audio is
    only what the named applications play."""
    return Quillmere(["--stream"] + application_arguments(apps), **options)


def stream_both(*, echo_cancel=False, apps=None, **options) -> Quillmere:
    """`quillmere --stream-both`: read with frames(). With echo_cancel (`--echo-cancel`), the
    microphone's frames come without the echo of what the computer plays; with apps, system
    audio is only what the named applications play."""
    return Quillmere(stream_both_arguments(echo_cancel, apps), **options)


def record(path=None, seconds=None, *, apps=None, **options) -> Quillmere:
    """`quillmere [path [seconds]]`: wait with wait_done(). apps as for stream()."""
    return Quillmere(record_arguments(path, seconds, apps), **options)


def list_apps(*, binary: str = "quillmere", env=None, timeout: float = 10.0) -> List[Application]:
    """`quillmere --list-apps`: the applications playing now, for a parent to offer a choice
    (pass one's name, binary or process_id as apps). Raises QuillmereError when it fails."""
    done = subprocess.run([binary, "--list-apps"], stdin=subprocess.DEVNULL, capture_output=True,
                          env=environment(os.environ, env), timeout=timeout)
    lines = [line for line in done.stderr.decode("utf-8", "replace").split("\n") if line]
    if done.returncode != 0:
        errors = [parse_status(line) for line in lines]
        message = next((s.text for s in errors if s.kind == "error"),
                       f"quillmere --list-apps ended with status {done.returncode}")
        raise QuillmereError(message, done.returncode, lines)
    return parse_applications(done.stdout.decode("utf-8", "replace"))
