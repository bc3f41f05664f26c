"""Run quillmere and read what the computer plays (and the microphone) as 16 kHz mono PCM.

    import quillmere

    with quillmere.stream_both() as tool:
        tool.wait_started()
        for source, samples in tool.frames():
            ...  # source is SYSTEM_AUDIO or MICROPHONE; samples an array('h')

stream() gives raw bytes through chunks(), record(path, seconds) a file through wait_done().
quillmere.aio has the same under asyncio.
"""

from ._protocol import (MICROPHONE, SAMPLE_RATE, SIGTERM_LINE, SYSTEM_AUDIO, FrameError,
                        FrameParser, QuillmereError, Status, WholeSamples, parse_status, samples)
from ._tool import Quillmere, record, stream, stream_both

__all__ = [
    "MICROPHONE", "SAMPLE_RATE", "SIGTERM_LINE", "SYSTEM_AUDIO", "FrameError", "FrameParser",
    "Quillmere", "QuillmereError", "Status", "WholeSamples", "parse_status", "record", "samples",
    "stream", "stream_both",
]
