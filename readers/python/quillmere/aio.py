"""The tool as a child process under asyncio: the same operations as Quillmere, awaited."""

import asyncio
import os
import signal
from typing import Any, AsyncIterator, Dict, List, Optional

from ._protocol import (Application, Device, FrameError, FrameParser, QuillmereError, StatusBook,
                        WholeSamples, capture_arguments, environment, listing_failure, mode_of,
                        parse_applications, parse_devices, parse_event, rate_of,
                        record_arguments, stream_both_arguments)

_READ_SIZE = 65536


class AsyncQuillmere:
    """`async with AsyncQuillmere([...]) as tool:` starts the tool, and stops it at the end
    (raising QuillmereError if it failed, unless that was raised already or the block raised). start() and stop() do the
    same by hand. Options as for Quillmere; on_status and on_event run on the event loop, and
    the events are read there apart from the audio: `async for event in tool.events()`.
    Cancelling the task that awaits the tool ends it as the `async with` block ends."""

    def __init__(self, arguments=(), *, binary: str = "quillmere", env=None, on_status=None,
                 events: bool = False, on_event=None, timeout: Optional[float] = None):
        self.arguments = [str(argument) for argument in arguments]
        self.mode = mode_of(self.arguments)
        self.timed_out = False
        self._want_events = events or on_event is not None
        self._on_event = on_event
        self._events: Optional[asyncio.Queue] = None
        self._events_task: Optional[asyncio.Task] = None
        self._timeout = timeout
        self._timer: Optional[asyncio.TimerHandle] = None
        self.process: Optional[asyncio.subprocess.Process] = None
        self._binary = binary
        self._env = env
        self._book = StatusBook(on_status)
        self._changed: Optional[asyncio.Condition] = None
        self._exited = False
        self._terminated = False
        self._reported = False  # a failure was raised to the caller once already
        self._stderr_task: Optional[asyncio.Task] = None

    async def start(self) -> "AsyncQuillmere":
        self._changed = asyncio.Condition()
        events_fd = write_fd = None
        if self._want_events:
            # The tool writes where it is told: the write end keeps its number in the child.
            events_fd, write_fd = os.pipe()
            self.arguments.append(f"--events-fd={write_fd}")
        try:
            self.process = await asyncio.create_subprocess_exec(
                self._binary, *self.arguments, stdin=asyncio.subprocess.DEVNULL,
                stdout=(asyncio.subprocess.DEVNULL if self.mode == "file"
                        else asyncio.subprocess.PIPE),
                stderr=asyncio.subprocess.PIPE, env=environment(os.environ, self._env),
                pass_fds=() if write_fd is None else (write_fd,))
        except BaseException:
            if events_fd is not None:
                os.close(events_fd)
            raise
        finally:
            if write_fd is not None:
                os.close(write_fd)
        self._stderr_task = asyncio.create_task(self._read_stderr())
        if events_fd is not None:
            self._events = asyncio.Queue()
            reader = asyncio.StreamReader()
            await asyncio.get_running_loop().connect_read_pipe(
                lambda: asyncio.StreamReaderProtocol(reader), os.fdopen(events_fd, "rb", 0))
            self._events_task = asyncio.create_task(self._read_events(reader))
        if self._timeout is not None:
            self._timer = asyncio.get_running_loop().call_later(self._timeout, self._expire)
        return self

    @property
    def rate(self) -> int:
        """Samples per second of everything the tool delivers (`--rate`, else SAMPLE_RATE)."""
        return rate_of(self.arguments)

    async def events(self) -> AsyncIterator[Dict[str, Any]]:
        """The tool's events as it wrote them, until it closes their pipe (it ends)."""
        if self._events is None:
            raise ValueError("the tool runs without events: pass events=True")
        while (event := await self._events.get()) is not None:
            yield event
        self._events.put_nowait(None)  # for the next caller too

    def cancel(self) -> None:
        """Sends the tool SIGTERM unless it has ended, and returns at once: a stream being read
        then ends as after stop(), and is no failure."""
        if self.process is not None and not self._exited and not self._terminated:
            self._terminated = True
            self.process.send_signal(signal.SIGTERM)

    @property
    def returncode(self) -> Optional[int]:
        return self.process.returncode if self._exited else None

    @property
    def status_lines(self):
        return list(self._book.lines)

    async def wait_started(self) -> None:
        await self._wait_for(lambda: self._book.started)

    async def wait_done(self) -> str:
        await self._wait_for(lambda: self._book.done is not None and self._exited)
        if self.process.returncode != 0:
            raise self._failure()
        return self._book.done

    async def chunks(self) -> AsyncIterator[bytes]:
        self._expect_mode("stream")
        samples = WholeSamples()
        while data := await self.process.stdout.read(_READ_SIZE):
            if data := samples.feed(data):
                yield data
        await self._finish()

    async def frames(self):
        self._expect_mode("stream-both")
        parser = FrameParser()
        while data := await self.process.stdout.read(_READ_SIZE):
            for frame in parser.feed(data):
                yield frame
        await self._finish()
        if parser.pending:
            self._reported = True
            raise FrameError(f"the stream ended inside a frame ({parser.pending} bytes)",
                             self.process.returncode, self.status_lines)

    async def stop(self, timeout: float = 10.0) -> int:
        if self._timer is not None:
            self._timer.cancel()
        self.cancel()
        try:
            await asyncio.wait_for(self._drain_and_wait(), timeout)
        except asyncio.TimeoutError:
            self.process.kill()
            await self._stderr_task
            if self._events_task is not None:
                await self._events_task
            self._reported = True
            raise QuillmereError(f"quillmere did not stop within {timeout} s",
                                 self.process.returncode, self.status_lines) from None
        if not self._ended_well():
            raise self._failure()
        return self.process.returncode

    async def __aenter__(self):
        return await self.start()

    async def __aexit__(self, exc_type, exc, traceback):
        try:
            await self.stop()
        except QuillmereError:
            if exc_type is None and not self._reported:
                raise

    async def _read_stderr(self):
        while line := await self.process.stderr.readline():
            async with self._changed:
                self._book.add(line.decode("utf-8", "replace").rstrip("\n"))
                self._changed.notify_all()
        await self.process.wait()
        async with self._changed:
            self._exited = True
            self._changed.notify_all()

    async def _read_events(self, reader):
        while True:
            try:
                raw = await reader.readline()
            except ValueError as error:  # a line past the reader's limit
                self._event({"event": "malformed", "line": "", "error": str(error)})
                continue
            if not raw:
                break
            if line := raw.decode("utf-8", "replace").rstrip("\n"):
                self._event(parse_event(line))
        self._events.put_nowait(None)

    def _event(self, event):
        self._events.put_nowait(event)
        if self._on_event is not None:
            self._on_event(event)

    def _expire(self):
        if not self._exited and not self._terminated:
            self.timed_out = True
        self.cancel()

    async def _wait_for(self, reached):
        async with self._changed:
            await self._changed.wait_for(lambda: reached() or self._exited)
            if reached():
                return
        raise self._failure()

    async def _drain_and_wait(self):
        if self.process.stdout is not None:
            while await self.process.stdout.read(_READ_SIZE):
                pass
        await self._stderr_task
        if self._events_task is not None:
            await self._events_task

    async def _finish(self):
        await self._stderr_task
        if self._timer is not None:
            self._timer.cancel()
        if not self._ended_well():
            raise self._failure()

    def _failure(self):
        self._reported = True
        return self._book.failure(self.process.returncode)

    def _expect_mode(self, mode):
        if self.mode != mode:
            raise ValueError(f"the tool runs in {self.mode} mode, not {mode}")

    def _ended_well(self):
        return self._book.ended_well(self.process.returncode, self._terminated)


def stream(*, apps=None, exclude_apps=None, output=None, mic=None, rate=None,
           **options) -> AsyncQuillmere:
    return AsyncQuillmere(["--stream"] + capture_arguments(apps, exclude_apps, output, mic, rate),
                          **options)


def stream_both(*, echo_cancel=False, apps=None, exclude_apps=None, output=None, mic=None,
                rate=None, **options) -> AsyncQuillmere:
    return AsyncQuillmere(stream_both_arguments(echo_cancel, apps=apps, exclude_apps=exclude_apps,
                                                output=output, mic=mic, rate=rate), **options)


def record(path=None, seconds=None, *, apps=None, exclude_apps=None, output=None, mic=None,
           rate=None, **options) -> AsyncQuillmere:
    return AsyncQuillmere(record_arguments(path, seconds, apps=apps, exclude_apps=exclude_apps,
                                           output=output, mic=mic, rate=rate), **options)


async def _listing(flag, binary, env, timeout):
    process = await asyncio.create_subprocess_exec(
        binary, flag, stdin=asyncio.subprocess.DEVNULL,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
        env=environment(os.environ, env))
    try:
        out, err = await asyncio.wait_for(process.communicate(), timeout)
    except BaseException:  # the timeout, or the caller's task cancelled
        process.kill()
        await process.wait()
        raise
    if process.returncode != 0:
        raise listing_failure(flag, process.returncode, err.decode("utf-8", "replace"))
    return out.decode("utf-8", "replace")


async def list_apps(*, binary: str = "quillmere", env=None,
                    timeout: float = 10.0) -> List[Application]:
    """As quillmere.list_apps, awaited."""
    return parse_applications(await _listing("--list-apps", binary, env, timeout))


async def list_devices(*, binary: str = "quillmere", env=None,
                       timeout: float = 10.0) -> List[Device]:
    """As quillmere.list_devices, awaited."""
    return parse_devices(await _listing("--list-devices", binary, env, timeout))
