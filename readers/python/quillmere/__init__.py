"""Run quillmere and read what the computer plays (and the microphone) as 16 kHz mono PCM.

    import quillmere

    with quillmere.stream_both() as tool:
        tool.wait_started()
        for source, samples in tool.frames():
            ...  # source is SYSTEM_AUDIO or MICROPHONE; samples an array('h')

stream() gives raw bytes through chunks(), record(path, seconds) a file through wait_done().
Each takes apps=[...] (`--app=NAME`): system audio is then only what those applications play;
list_apps() says which play now. quillmere.aio has the same under asyncio.
"""

from ._protocol import (MICROPHONE, SAMPLE_RATE, SIGTERM_LINE, SYSTEM_AUDIO, Application,
                        FrameError, FrameParser, QuillmereError, Status, WholeSamples,
                        parse_applications, parse_status, samples)
from ._tool import Quillmere, list_apps, record, stream, stream_both

__all__ = [
    "MICROPHONE", "SAMPLE_RATE", "SIGTERM_LINE", "SYSTEM_AUDIO", "Application", "FrameError",
    "FrameParser", "Quillmere", "QuillmereError", "Status", "WholeSamples", "list_apps",
    "parse_applications", "parse_status", "record", "samples", "stream", "stream_both",
]
