"""The tool as a child process under asyncio: the same operations as Quillmere, awaited."""

import asyncio
import os
import signal
from typing import AsyncIterator, List, Optional

from ._protocol import (Application, FrameError, FrameParser, QuillmereError, StatusBook,
                        WholeSamples, application_arguments, environment, mode_of,
                        parse_applications, parse_status, record_arguments,
                        stream_both_arguments)

_READ_SIZE = 65536


class AsyncQuillmere:
    """`async with AsyncQuillmere([...]) as tool:` starts the tool, and stops it at the end
    (raising QuillmereError if it failed, unless that was raised already or the block raised). start() and stop() do the
    same by hand. Options as for Quillmere; on_status runs on the event loop."""

    def __init__(self, arguments=(), *, binary: str = "quillmere", env=None, on_status=None):
        self.arguments = [str(argument) for argument in arguments]
        self.mode = mode_of(self.arguments)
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
        self.process = await asyncio.create_subprocess_exec(
            self._binary, *self.arguments, stdin=asyncio.subprocess.DEVNULL,
            stdout=asyncio.subprocess.DEVNULL if self.mode == "file" else asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.PIPE, env=environment(os.environ, self._env))
        self._stderr_task = asyncio.create_task(self._read_stderr())
        return self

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
        if not self._exited and not self._terminated:
            self._terminated = True
            self.process.send_signal(signal.SIGTERM)
        try:
            await asyncio.wait_for(self._drain_and_wait(), timeout)
        except asyncio.TimeoutError:
            self.process.kill()
            await self._stderr_task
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

    async def _finish(self):
        await self._stderr_task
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


def stream(*, apps=None, **options) -> AsyncQuillmere:
    return AsyncQuillmere(["--stream"] + application_arguments(apps), **options)


def stream_both(*, echo_cancel=False, apps=None, **options) -> AsyncQuillmere:
    return AsyncQuillmere(stream_both_arguments(echo_cancel, apps), **options)


def record(path=None, seconds=None, *, apps=None, **options) -> AsyncQuillmere:
    return AsyncQuillmere(record_arguments(path, seconds, apps), **options)


async def list_apps(*, binary: str = "quillmere", env=None,
                    timeout: float = 10.0) -> List[Application]:
    """As quillmere.list_apps, awaited."""
    process = await asyncio.create_subprocess_exec(
        binary, "--list-apps", stdin=asyncio.subprocess.DEVNULL,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
        env=environment(os.environ, env))
    try:
        out, err = await asyncio.wait_for(process.communicate(), timeout)
    except asyncio.TimeoutError:
        process.kill()
        await process.wait()
        raise
    lines = [line for line in err.decode("utf-8", "replace").split("\n") if line]
    if process.returncode != 0:
        message = next((s.text for s in map(parse_status, lines) if s.kind == "error"),
                       f"quillmere --list-apps ended with status {process.returncode}")
        raise QuillmereError(message, process.returncode, lines)
    return parse_applications(out.decode("utf-8", "replace"))
