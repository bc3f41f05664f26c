"""What the tool says and writes: status lines, the framed stream, samples, and its failures."""

import json
import signal
import sys
from array import array
from typing import Any, Dict, List, NamedTuple, Optional, Tuple

SYSTEM_AUDIO = 1
MICROPHONE = 2
HEARD_MICROPHONE = 3  # the microphone before echo cancellation, with echo_cancel="keep"
SAMPLE_RATE = 16000  # what the tool captures at unless rate= asks for another
MIN_RATE = 8000
MAX_RATE = 48000
HEADER_SIZE = 5
_KNOWN_SOURCES = (SYSTEM_AUDIO, MICROPHONE, HEARD_MICROPHONE)
SIGTERM_LINE = "SIGTERM received \u2014 stopping"


class Status(NamedTuple):
    """One line of the tool's standard error.

    kind is "started", "done" (text: the recording's absolute path), "error" (text: what
    followed "ERROR:"), "stopping" (the SIGTERM line) or "other" (text: the whole line).
    """

    kind: str
    text: str = ""


def parse_status(line: str) -> Status:
    if line == "STARTED":
        return Status("started")
    if line.startswith("DONE:"):
        return Status("done", line[len("DONE:"):])
    if line.startswith("ERROR:"):
        return Status("error", line[len("ERROR:"):])
    if line == SIGTERM_LINE:
        return Status("stopping")
    return Status("other", line)


class QuillmereError(Exception):
    """The tool failed, or ended when it should not have.

    str() is the tool's own description (the text after "ERROR:") when it printed one, else how
    it ended. returncode is its exit status (negative: the signal that ended it), None while it
    runs; stderr holds every line it printed.
    """

    def __init__(self, message: str, returncode: Optional[int] = None, stderr=()):
        super().__init__(message)
        self.returncode = returncode
        self.stderr: List[str] = list(stderr)


class FrameError(QuillmereError):
    """The two-source stream holds something that is not a frame."""


def samples(data: bytes) -> array:
    """16-bit signed little-endian PCM as an array of ints ('h')."""
    if len(data) % 2:
        raise ValueError(f"{len(data)} bytes are not whole 16-bit samples")
    result = array("h")
    result.frombytes(data)
    if sys.byteorder == "big":
        result.byteswap()
    return result


class WholeSamples:
    """Cuts raw s16le bytes, read in pieces of any size, into whole samples: feed() returns the
    whole samples so far and holds back the odd byte of a sample cut between two reads."""

    def __init__(self):
        self._odd = b""

    def feed(self, data: bytes) -> bytes:
        data = self._odd + data
        whole = len(data) & ~1
        self._odd = data[whole:]
        return data[:whole]


class FrameParser:
    """Splits the --stream-both byte stream into (source, samples) frames.

    feed() takes the bytes as they were read, split anywhere, and returns every frame they
    complete; pending counts the bytes held for a frame not yet whole. source is SYSTEM_AUDIO,
    MICROPHONE or HEARD_MICROPHONE; a frame of a type above those is skipped whole, so that a
    newer tool's frames leave the rest readable. Type 0 is an error: no frame has it.
    """

    def __init__(self):
        self._buffer = bytearray()

    @property
    def pending(self) -> int:
        return len(self._buffer)

    def feed(self, data: bytes) -> List[Tuple[int, array]]:
        self._buffer += data
        frames = []
        at = 0
        while len(self._buffer) - at >= HEADER_SIZE:
            source = self._buffer[at]
            length = int.from_bytes(self._buffer[at + 1:at + HEADER_SIZE], "little")
            if source == 0:
                raise FrameError(f"frame of type 0 at byte {at} of a read: not a framed stream")
            if length == 0 or length % 2:
                raise FrameError(f"frame with a payload of {length} bytes: not whole samples")
            end = at + HEADER_SIZE + length
            if end > len(self._buffer):
                break
            if source in _KNOWN_SOURCES:
                frames.append((source, samples(bytes(self._buffer[at + HEADER_SIZE:end]))))
            at = end
        del self._buffer[:at]
        return frames


def mode_of(arguments) -> str:
    """The mode the tool picks for these arguments: options are whole arguments, anywhere."""
    if "--stream-both" in arguments:
        return "stream-both"
    if "--stream" in arguments:
        return "stream"
    return "file"


def _names(value, what) -> List[str]:
    if value is None:
        return []
    if isinstance(value, (str, int)):
        value = [value]
    names = [str(name) for name in value]
    if any(not name for name in names):
        raise ValueError(f"{what} cannot be empty")
    return names


def application_arguments(apps) -> List[str]:
    """`--app=NAME` for each name: system audio is then only what those applications play (a
    name is an application's name or program, without regard to case, or its process id)."""
    return [f"--app={name}" for name in _names(apps, "an application's name")]


def _device_argument(flag, name) -> List[str]:
    if name is None:
        return []
    if not isinstance(name, str) or not name:
        raise ValueError(f"{flag} needs a device's name or description")
    return [f"{flag}={name}"]


def rate_arguments(rate) -> List[str]:
    if rate is None:
        return []
    if isinstance(rate, bool) or not isinstance(rate, int) or not MIN_RATE <= rate <= MAX_RATE:
        raise ValueError(f"rate must be a whole number of samples per second from {MIN_RATE} "
                         f"to {MAX_RATE}, not {rate!r}")
    return [f"--rate={rate}"]


def capture_arguments(apps=None, exclude_apps=None, output=None, mic=None,
                      rate=None) -> List[str]:
    """What every mode takes: the applications to hear (apps) or to leave out (exclude_apps,
    `--exclude-app=NAME` each), the output and microphone to record instead of the defaults
    (by name or description, any case), and the rate of every sample."""
    excluded = _names(exclude_apps, "an application's name")
    if apps is not None and excluded:
        raise ValueError("apps and exclude_apps cannot go together: name the applications to "
                         "hear, or those to leave out")
    return (application_arguments(apps) + [f"--exclude-app={name}" for name in excluded]
            + _device_argument("--output", output) + _device_argument("--mic", mic)
            + rate_arguments(rate))


def rate_of(arguments) -> int:
    """The samples per second these arguments ask for: the last `--rate=HZ`, else 16000."""
    rate = SAMPLE_RATE
    for argument in arguments:
        if argument.startswith("--rate=") and argument[len("--rate="):].isdigit():
            rate = int(argument[len("--rate="):])
    return rate


def echo_cancel_arguments(echo_cancel) -> List[str]:
    """True: `--echo-cancel`, the microphone's frames come without the echo of system audio;
    "keep": `--echo-cancel=keep`, the same and HEARD_MICROPHONE frames of the microphone as it
    came, before the echo was taken out; False: neither. Any other value counts as true or false,
    as it always did, but a string other than "keep" is refused."""
    if isinstance(echo_cancel, str):
        if echo_cancel == "keep":
            return ["--echo-cancel=keep"]
        raise ValueError(f'echo_cancel must be False, True or "keep", not {echo_cancel!r}')
    return ["--echo-cancel"] if echo_cancel else []


def stream_both_arguments(echo_cancel, **capture) -> List[str]:
    return (["--stream-both"] + echo_cancel_arguments(echo_cancel)
            + capture_arguments(**capture))


def record_arguments(path, seconds, **capture) -> List[str]:
    if path is None:
        if seconds is not None:
            raise ValueError("seconds need a path before them")
        return capture_arguments(**capture)
    return ([str(path)] + ([] if seconds is None else [str(seconds)])
            + capture_arguments(**capture))


class Application(NamedTuple):
    """An application playing now, as `quillmere --list-apps` names it."""
    process_id: Optional[int]
    name: str
    binary: str


def parse_applications(text: str) -> List[Application]:
    """The lines of `--list-apps`: process id (empty when unknown), name, program, by tabs.
    Split on "\n" alone: str.splitlines() also breaks on characters a name may hold."""
    applications = []
    for line in text.split("\n"):
        fields = line.split("\t")
        if len(fields) != 3:
            continue
        pid, name, binary = fields
        applications.append(Application(int(pid) if pid.isdigit() else None, name, binary))
    return applications


class Device(NamedTuple):
    """An output or a microphone, as `quillmere --list-devices` names it: kind is "output" or
    "input"; is_default says the server picks it when none is named."""
    kind: str
    name: str
    description: str
    is_default: bool


def parse_devices(text: str) -> List[Device]:
    """The lines of `--list-devices`: kind, name, description, "default" or nothing, by tabs.
    Split on "\n" alone, as for parse_applications."""
    devices = []
    for line in text.split("\n"):
        fields = line.split("\t")
        if len(fields) != 4 or fields[0] not in ("output", "input"):
            continue
        kind, name, description, default = fields
        devices.append(Device(kind, name, description, default == "default"))
    return devices


def parse_event(line: str) -> Dict[str, Any]:
    """One line of the events descriptor as the object it holds. A line that is not a JSON
    object with an "event" name comes back as {"event": "malformed", "line", "error"}: a
    reader reports it and goes on."""
    try:
        event = json.loads(line)
    except ValueError as error:
        return {"event": "malformed", "line": line, "error": str(error)}
    if not isinstance(event, dict) or not isinstance(event.get("event"), str):
        return {"event": "malformed", "line": line, "error": "not an object with an event name"}
    return event


def listing_failure(flag, returncode, stderr_text) -> QuillmereError:
    lines = [line for line in stderr_text.split("\n") if line]
    message = next((s.text for s in map(parse_status, lines) if s.kind == "error"),
                   f"quillmere {flag} ended with status {returncode}")
    return QuillmereError(message, returncode, lines)


def environment(base, changes) -> dict:
    """base with changes applied; a change to None removes the variable."""
    result = dict(base)
    for name, value in (changes or {}).items():
        if value is None:
            result.pop(name, None)
        else:
            result[name] = str(value)
    return result


class StatusBook:
    """The status lines seen so far, and what they make of an ending."""

    def __init__(self, on_status=None):
        self.lines: List[str] = []
        self.started = False
        self.done: Optional[str] = None
        self.error: Optional[str] = None
        self._on_status = on_status

    def add(self, line: str) -> Status:
        status = parse_status(line)
        self.lines.append(line)
        if status.kind == "started":
            self.started = True
        elif status.kind == "done":
            self.done = status.text
        elif status.kind == "error" and self.error is None:
            self.error = status.text
        if self._on_status is not None:
            self._on_status(status)
        return status

    def ended_well(self, returncode: Optional[int], terminated: bool) -> bool:
        """No ERROR line, and exit status 0 or the SIGTERM this side sent."""
        return self.error is None and (
            returncode == 0 or (terminated and returncode == -signal.SIGTERM))

    def failure(self, returncode: Optional[int]) -> QuillmereError:
        if self.error is not None:
            message = self.error
        elif returncode is None:
            message = "quillmere is still running"
        elif returncode < 0:
            message = f"quillmere was killed by {_signal_name(-returncode)}"
        else:
            message = f"quillmere exited with status {returncode}"
        if self.error is None:
            others = [line for line in self.lines if parse_status(line).kind == "other"]
            if others:
                message += ": " + others[-1]
        return QuillmereError(message, returncode, self.lines)


def _signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"
