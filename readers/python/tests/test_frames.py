import unittest
from array import array

from quillmere import (HEARD_MICROPHONE, MICROPHONE, SYSTEM_AUDIO, Application, Device,
                       FrameError, FrameParser, WholeSamples, aio, parse_applications,
                       parse_devices, parse_event, parse_status, samples, stream, stream_both)


def frame(source, values):
    payload = array("h", values)
    data = b"".join(v.to_bytes(2, "little", signed=True) for v in payload)
    return bytes([source]) + len(data).to_bytes(4, "little") + data


# Frames whose payloads hold the extremes and both bytes of a sample distinct, with one of a
# type the parser does not know (7) after the first: it is skipped whole.
UNKNOWN = frame(7, [7, -7, 0x0707])
STREAM = (frame(SYSTEM_AUDIO, [0, 1, -1, 32767, -32768, 0x1234]) + UNKNOWN
          + frame(MICROPHONE, [-2, 258]) + frame(HEARD_MICROPHONE, [3]))
EXPECTED = [(SYSTEM_AUDIO, array("h", [0, 1, -1, 32767, -32768, 0x1234])),
            (MICROPHONE, array("h", [-2, 258])), (HEARD_MICROPHONE, array("h", [3]))]
FIRST = len(frame(SYSTEM_AUDIO, [0] * 6))


def split_at(data, cuts):
    edges = [0, *cuts, len(data)]
    return [data[a:b] for a, b in zip(edges, edges[1:])]


class FrameParserTest(unittest.TestCase):
    def test_any_split_of_the_bytes_gives_the_same_frames(self):
        cases = {
            "all at once": [],
            "header cut after the type": [1],
            "header cut inside the length": [3],
            "header whole, payload not yet": [5],
            "payload cut inside a sample": [6],
            "unknown type's header cut": [FIRST + 2],
            "unknown type's payload cut inside a sample": [FIRST + 8],
            "a read ends where the unknown frame does": [FIRST + len(UNKNOWN)],
            "an empty read in between": [FIRST, FIRST],
            "byte by byte": list(range(1, len(STREAM))),
        }
        for name, cuts in cases.items():
            with self.subTest(name):
                parser = FrameParser()
                got = [f for part in split_at(STREAM, cuts) for f in parser.feed(part)]
                self.assertEqual(got, EXPECTED)
                self.assertEqual(parser.pending, 0)

    def test_holds_a_partial_frame_until_it_is_whole(self):
        parser = FrameParser()
        self.assertEqual(parser.feed(STREAM[:FIRST + 3]), EXPECTED[:1])
        self.assertEqual(parser.pending, 3)
        self.assertEqual(parser.feed(STREAM[FIRST + 3:]), EXPECTED[1:])

    def test_rejects_what_is_not_a_frame(self):
        cases = {
            "type zero": bytes(7),
            "type zero after a frame": frame(MICROPHONE, [1]) + bytes(7),
            "empty payload": bytes([1, 0, 0, 0, 0]),
            "odd payload": bytes([2, 3, 0, 0, 0, 1, 2, 3]),
            "unknown type, empty payload": bytes([9, 0, 0, 0, 0]),
            "unknown type, odd payload": bytes([7, 3, 0, 0, 0, 1, 2, 3]),
        }
        for name, data in cases.items():
            with self.subTest(name), self.assertRaises(FrameError):
                FrameParser().feed(data)
        # Text reads as a frame of an unknown type that has not ended: it is held, so a stream
        # that ends there is reported as ending inside a frame.
        parser = FrameParser()
        self.assertEqual(parser.feed(b"ERROR:oops\n"), [])
        self.assertEqual(parser.pending, 11)

    def test_samples_are_signed_little_endian(self):
        self.assertEqual(samples(b"\x01\x00\xff\xff\x00\x80"), array("h", [1, -1, -32768]))
        with self.assertRaises(ValueError):
            samples(b"\x01")


class WholeSamplesTest(unittest.TestCase):
    def test_reads_cut_inside_a_sample_come_out_whole(self):
        data = bytes(range(12))
        for cuts in ([], [1], [1, 2], [3, 4, 5], [1, 3, 5, 7, 9, 11], [0, 0, 7]):
            with self.subTest(cuts=cuts):
                whole = WholeSamples()
                pieces = [whole.feed(part) for part in split_at(data, cuts)]
                self.assertTrue(all(len(piece) % 2 == 0 for piece in pieces))
                self.assertEqual(b"".join(pieces), data)


class StatusTest(unittest.TestCase):
    def test_lines(self):
        cases = [
            ("STARTED", ("started", "")),
            ("DONE:/tmp/a b.wav", ("done", "/tmp/a b.wav")),
            ("ERROR:No microphone found", ("error", "No microphone found")),
            ("SIGTERM received \u2014 stopping", ("stopping", "")),
            ("SIGTERM received - stopping", ("other", "SIGTERM received - stopping")),
            ("DONE", ("other", "DONE")),
        ]
        for line, expected in cases:
            with self.subTest(line):
                self.assertEqual(tuple(parse_status(line)), expected)


class ApplicationLinesTest(unittest.TestCase):
    def test_lines(self):
        # A process id may be unknown; a name may hold spaces; anything else is not a line.
        text = "4242\tFirefox\tfirefox-esr\n\tMeeting Room\tmeet\nnot a line\n"
        self.assertEqual(parse_applications(text),
                         [Application(4242, "Firefox", "firefox-esr"),
                          Application(None, "Meeting Room", "meet")])



class DeviceLinesTest(unittest.TestCase):
    def test_lines(self):
        # An empty last field is not the default; a description may hold what splitlines()
        # would break on; a line of another shape, or of an unknown kind, is not a device.
        text = ("output\talsa_output.pci\tBuilt-in Audio\tdefault\n"
                "input\tusb_mic\tUSB\u2028Headset\t\n"
                "input\tshort\tline\n"
                "monitor\tx\ty\tdefault\n")
        self.assertEqual(parse_devices(text),
                         [Device("output", "alsa_output.pci", "Built-in Audio", True),
                          Device("input", "usb_mic", "USB\u2028Headset", False)])


class EventLinesTest(unittest.TestCase):
    def test_lines(self):
        good = '{"event":"gap","source":"system","sample":16000,"cause":"xrun","samples":160}'
        self.assertEqual(parse_event(good)["samples"], 160)
        for line in ('{"event":', "[1, 2]", '{"sample": 3}', '{"event": 7}', "null"):
            with self.subTest(line):
                self.assertEqual(parse_event(line)["event"], "malformed")
                self.assertEqual(parse_event(line)["line"], line)


class CaptureOptionsTest(unittest.TestCase):
    def test_rejected_before_the_tool_runs(self):
        # The binary does not exist: each must fail on its options, not on running it.
        cases = [{"rate": 7999}, {"rate": 48001}, {"rate": 24000.5}, {"rate": "24000"},
                 {"rate": True}, {"output": ""}, {"mic": ""}, {"exclude_apps": [""]},
                 {"apps": "meet", "exclude_apps": ["music"]}]
        for options in cases:
            with self.subTest(**options):
                with self.assertRaises(ValueError):
                    stream(binary="/nonexistent/quillmere", **options)

    def test_echo_cancel_is_false_true_or_keep(self):
        for echo_cancel in ("yes", "KEEP", ""):
            for start in (stream_both, aio.stream_both):
                with self.subTest(echo_cancel=echo_cancel, start=start.__module__):
                    with self.assertRaises(ValueError):
                        start(binary="/nonexistent/quillmere", echo_cancel=echo_cancel)


if __name__ == "__main__":
    unittest.main()
