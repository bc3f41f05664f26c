"""Run quillmere and read what the computer plays (and the microphone) as mono PCM: 16 kHz, or
the rate= asked for.

    import quillmere

    with quillmere.stream_both() as tool:
        tool.wait_started()
        for source, samples in tool.frames():
            ...  # source is SYSTEM_AUDIO or MICROPHONE; samples an array('h')

stream_both(echo_cancel=True) takes the echo of system audio out of the microphone;
echo_cancel="keep" also yields (HEARD_MICROPHONE, samples): the microphone as it came.

stream() gives raw bytes through chunks(), record(path, seconds) a file through wait_done().
Each takes apps=[...] (`--app=NAME`): system audio is then only what those applications play,
or exclude_apps=[...]: all but what they play; list_apps() says which play now. output= and
mic= pick the devices that list_devices() names, rate= the samples per second (tool.rate).
events=True (or on_event=) gives the tool's events through tool.events(); timeout= and
cancel() stop the tool early. quillmere.aio has the same under asyncio.
"""

from ._protocol import (HEARD_MICROPHONE, MAX_RATE, MICROPHONE, MIN_RATE, SAMPLE_RATE,
                        SIGTERM_LINE, SYSTEM_AUDIO, Application, Device, FrameError,
                        FrameParser, QuillmereError, Status, WholeSamples, parse_applications,
                        parse_devices, parse_event, parse_status, samples)
from ._tool import Quillmere, list_apps, list_devices, record, stream, stream_both

__all__ = [
    "HEARD_MICROPHONE", "MAX_RATE", "MICROPHONE", "MIN_RATE", "SAMPLE_RATE", "SIGTERM_LINE",
    "SYSTEM_AUDIO", "Application", "Device", "FrameError", "FrameParser", "Quillmere",
    "QuillmereError", "Status", "WholeSamples", "list_apps", "list_devices",
    "parse_applications", "parse_devices", "parse_event", "parse_status", "record", "samples",
    "stream", "stream_both",
]
