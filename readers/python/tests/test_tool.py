"""The reader against the real tool (QUILLMERE_BINARY, else quillmere on PATH) on a private
sound server that plays a 1 kHz tone and whose microphone hears 440 Hz: PulseAudio, or PipeWire
with QUILLMERE_TEST_SERVER=pipewire."""

import asyncio
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave
from pathlib import Path

import quillmere
from quillmere import (HEARD_MICROPHONE, MICROPHONE, SAMPLE_RATE, SYSTEM_AUDIO, QuillmereError,
                       aio)

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests"))
from private_server import PrivateServer  # noqa: E402

BINARY = os.environ.get("QUILLMERE_BINARY") or "quillmere"
SERVER = os.environ.get("QUILLMERE_TEST_SERVER") or "pulseaudio"
TIMEOUT = 10
server = None


def setUpModule():
    global server
    server = PrivateServer(kind=SERVER)
    server.play_tone(1000)
    server.feed_microphone(440)


def tearDownModule():
    server.close()


def options(env=None):
    return {"binary": BINARY, "env": env or server.env()}


def frequency(values, rate=SAMPLE_RATE):
    """The frequency of a pure tone, from how often it crosses zero."""
    crossings = sum(1 for a, b in zip(values, values[1:]) if (a < 0) != (b < 0))
    return crossings / 2 / (len(values) / rate)


def collect(pieces, seconds, rate=SAMPLE_RATE):
    """Joins pieces until they hold `seconds` of samples."""
    got = []
    for piece in pieces:
        got.append(piece)
        if sum(len(p) for p in got) >= seconds * rate * 2:
            return b"".join(got)
    raise AssertionError("the stream ended early")


def devices_announced(events):
    return {e["source"]: (e["name"], e["why"]) for e in events if e["event"] == "device"}


class StreamTest(unittest.TestCase):
    def test_raw_stream_carries_the_tone_and_stops_on_sigterm(self):
        lines = []
        with quillmere.stream(on_status=lines.append, **options()) as tool:
            tool.wait_started(TIMEOUT)
            audio = quillmere.samples(collect(tool.chunks(), 0.5)[:SAMPLE_RATE])
            self.assertEqual(tool.stop(), 0)
        self.assertAlmostEqual(frequency(audio[1600:]), 1000, delta=50)
        self.assertEqual([s.kind for s in lines], ["started", "stopping"])

    def test_framed_stream_carries_both_sources(self):
        # With echo cancellation too: the microphone here hears nothing of the speakers.
        for echo_cancel in (False, True):
            with self.subTest(echo_cancel=echo_cancel):
                heard = {SYSTEM_AUDIO: [], MICROPHONE: []}
                with quillmere.stream_both(echo_cancel=echo_cancel, **options()) as tool:
                    self.assertEqual("--echo-cancel" in tool.process.args, echo_cancel)
                    for source, values in tool.frames():
                        heard[source].extend(values)
                        if min(len(v) for v in heard.values()) >= SAMPLE_RATE // 2:
                            break
                self.assertEqual(tool.returncode, 0)
                self.assertAlmostEqual(frequency(heard[SYSTEM_AUDIO][1600:]), 1000, delta=50)
                self.assertAlmostEqual(frequency(heard[MICROPHONE][1600:]), 440, delta=30)

    def test_echo_cancel_keep_adds_the_microphone_as_heard(self):
        # Read to the end after SIGTERM, so every frame is counted: as many samples as heard as
        # cleaned, to within the canceller's own 112 and the frames each is gathered in, and what
        # the cleaned one still waited for system audio of its moment when SIGTERM ended the tool
        # (half a second at the very most).
        counts = {SYSTEM_AUDIO: 0, MICROPHONE: 0, HEARD_MICROPHONE: 0}
        heard = []
        with quillmere.stream_both(echo_cancel="keep", **options()) as tool:
            self.assertIn("--echo-cancel=keep", tool.process.args)
            for source, values in tool.frames():
                counts[source] += len(values)
                if source == HEARD_MICROPHONE:
                    heard.extend(values)
                if min(counts.values()) >= SAMPLE_RATE // 2:
                    tool.cancel()
        self.assertEqual(tool.returncode, 0)
        self.assertGreaterEqual(counts[HEARD_MICROPHONE], counts[MICROPHONE] - (112 + 2 * 320))
        self.assertLessEqual(counts[HEARD_MICROPHONE], counts[MICROPHONE] + 8000 + 112 + 2 * 320)
        self.assertAlmostEqual(frequency(heard[1600:]), 440, delta=30)

    def test_asyncio_framed_stream(self):
        async def run():
            sources = set()
            async with aio.stream_both(**options()) as tool:
                await tool.wait_started()
                async for source, values in tool.frames():
                    sources.add(source)
                    if len(sources) == 2:
                        break
            return sources, tool.returncode

        self.assertEqual(asyncio.run(asyncio.wait_for(run(), TIMEOUT)),
                         ({SYSTEM_AUDIO, MICROPHONE}, 0))


class RecordTest(unittest.TestCase):
    def test_done_gives_the_recording(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "take.wav")
            with quillmere.record(path, 0.25, **options()) as tool:
                self.assertEqual(tool.wait_done(TIMEOUT), path)
            with wave.open(path) as recording:
                self.assertEqual((recording.getframerate(), recording.getnchannels()),
                                 (SAMPLE_RATE, 1))

    def test_asyncio_done(self):
        async def run(path):
            async with aio.record(path, 0.1, **options()) as tool:
                return await tool.wait_done()

        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "take.flac")
            self.assertEqual(asyncio.run(asyncio.wait_for(run(path), TIMEOUT)), path)

    def test_stopping_a_recording_ends_it_by_sigterm(self):
        with tempfile.TemporaryDirectory() as directory:
            with quillmere.record(os.path.join(directory, "a.wav"), 60, **options()) as tool:
                tool.wait_started(TIMEOUT)
                self.assertEqual(tool.stop(), -signal.SIGTERM)


class ApplicationTest(unittest.TestCase):
    def test_list_apps_names_what_plays(self):
        for apps in (quillmere.list_apps(binary=BINARY, env=server.env()),
                     asyncio.run(aio.list_apps(binary=BINARY, env=server.env()))):
            tone = [app for app in apps if app.name == "quillmere-test-tone"]
            self.assertEqual(len(tone), 1, apps)
            self.assertEqual(tone[0].binary, "pacat")
            self.assertGreater(tone[0].process_id, 0)
        with self.assertRaisesRegex(QuillmereError, "^Could not connect"):
            quillmere.list_apps(binary=BINARY, env=server.unreachable_env())

    def test_hostile_names_come_out_one_entry_each(self):
        # Names that break lines for str.splitlines() or a terminal, and a module's stream (a
        # loopback) that belongs to no application.
        names = {"Meet\u2028ing": "Meet ing", "Rec\x1corder": "Rec order",
                 "\x1b[31mRed\x85": " [31mRed "}
        env = server.environ()
        with open("/dev/zero", "rb") as zeros:
            players = [subprocess.Popen(["pacat", "--playback", "--raw", "--client-name=" + name,
                                         "-d", "quillmere_test_out"], stdin=zeros, env=env)
                       for name in names]
        loopback = server.pactl("load-module", "module-loopback", "source=quillmere_test_mic",
                                "sink=quillmere_test_out").strip()
        try:
            for attempt in range(100):
                apps = quillmere.list_apps(binary=BINARY, env=server.env())
                if all(any(app.name == shown for app in apps) for shown in names.values()):
                    break
                time.sleep(0.05)
            for apps in (apps, asyncio.run(aio.list_apps(binary=BINARY, env=server.env()))):
                for shown in names.values():
                    self.assertEqual([app.binary for app in apps if app.name == shown], ["pacat"],
                                     apps)
                self.assertFalse([app for app in apps if not app.name and not app.binary], apps)
        finally:
            server.pactl("unload-module", loopback)
            for player in players:
                player.kill()
                player.wait()

    def test_apps_narrow_system_audio_to_them(self):
        # The player by its name, in another case; then an application that does not play.
        for apps, plays in ((["QUILLMERE-TEST-TONE"], True), ("nobody", False)):
            with self.subTest(apps=apps):
                with quillmere.stream(apps=apps, **options()) as tool:
                    self.assertIn("--app=nobody" if not plays else "--app=QUILLMERE-TEST-TONE",
                                  tool.process.args)
                    tool.wait_started(TIMEOUT)
                    audio = quillmere.samples(collect(tool.chunks(), 0.5)[:SAMPLE_RATE])
                if plays:
                    self.assertAlmostEqual(frequency(audio[1600:]), 1000, delta=50)
                else:
                    self.assertEqual(max(map(abs, audio)), 0)
        with self.assertRaises(ValueError):
            quillmere.stream(apps=[""], **options())

    def test_excluded_apps_are_left_out_of_system_audio(self):
        for exclude, plays in ((["QUILLMERE-TEST-TONE"], False), ("nobody", True)):
            with self.subTest(exclude=exclude):
                with quillmere.stream(exclude_apps=exclude, **options()) as tool:
                    audio = quillmere.samples(collect(tool.chunks(), 1.5)[-SAMPLE_RATE:])
                if plays:
                    self.assertAlmostEqual(frequency(audio), 1000, delta=50)
                else:
                    self.assertEqual(max(map(abs, audio)), 0)


class DeviceTest(unittest.TestCase):
    def test_list_devices_names_the_servers_devices(self):
        for devices in (quillmere.list_devices(binary=BINARY, env=server.env()),
                        asyncio.run(aio.list_devices(binary=BINARY, env=server.env()))):
            found = {(d.kind, d.name, d.is_default) for d in devices}
            self.assertLessEqual({("output", "quillmere_test_out", True),
                                  ("input", "quillmere_test_mic", True)}, found, devices)
        with self.assertRaisesRegex(QuillmereError, "^Could not connect"):
            quillmere.list_devices(binary=BINARY, env=server.unreachable_env())

    def test_named_devices_are_recorded_and_announced(self):
        # The output by the description the list gives, the microphone by its name, each in
        # another case; the events say the tool took them as named.
        output = next(d for d in quillmere.list_devices(binary=BINARY, env=server.env())
                      if d.name == "quillmere_test_out")
        heard = {SYSTEM_AUDIO: [], MICROPHONE: []}
        with quillmere.stream_both(output=output.description.upper(), mic="QUILLMERE_TEST_MIC",
                                   events=True, **options()) as tool:
            for source, values in tool.frames():
                heard[source].extend(values)
                if min(len(v) for v in heard.values()) >= SAMPLE_RATE // 2:
                    break
            tool.stop()
            events = list(tool.events(timeout=TIMEOUT))  # ends: the tool closed the pipe
        self.assertEqual(devices_announced(events),
                         {"system": ("quillmere_test_out", "named"),
                          "microphone": ("quillmere_test_mic", "named")})
        self.assertTrue(all(isinstance(e["sample"], int) for e in events), events)
        self.assertAlmostEqual(frequency(heard[SYSTEM_AUDIO][1600:]), 1000, delta=50)
        self.assertAlmostEqual(frequency(heard[MICROPHONE][1600:]), 440, delta=30)


class EventTest(unittest.TestCase):
    def test_a_malformed_line_is_reported_and_the_audio_goes_on(self):
        # The real tool behind a script that first writes two lines of its own on the events
        # descriptor it was given.
        with tempfile.TemporaryDirectory() as directory:
            wrapper = os.path.join(directory, "quillmere")
            with open(wrapper, "w") as script:
                script.write('#!/bin/bash\nfor a in "$@"; do [[ $a == --events-fd=* ]] && '
                             'fd=${a#--events-fd=}; done\n'
                             "printf '{\"event\":\\n[]\\n' >&\"$fd\"\n"
                             f'exec {os.path.abspath(BINARY)!r} "$@"\n')
            os.chmod(wrapper, 0o755)
            called = []
            with quillmere.stream(binary=wrapper, env=server.env(),
                                  on_event=called.append) as tool:
                audio = collect(tool.chunks(), 0.25)
                tool.stop()
                events = list(tool.events(timeout=TIMEOUT))
        self.assertGreaterEqual(len(audio), SAMPLE_RATE // 2)
        self.assertEqual([(e["event"], e.get("line")) for e in events[:2]],
                         [("malformed", '{"event":'), ("malformed", "[]")])
        self.assertEqual(devices_announced(events)["system"][0], "quillmere_test_out")
        self.assertEqual(called, events)

    def test_asyncio_events_timeout_and_rate(self):
        # A stream at 24 kHz that its timeout ends: the tone is 1 kHz at that rate, and the
        # events, read on the loop beside the audio, name the output at sample 0.
        async def run():
            tool = aio.stream(rate=24000, events=True, timeout=2.0, **options())
            events = []

            async def read_events():
                async for event in tool.events():
                    events.append(event)

            async with tool:
                reading = asyncio.create_task(read_events())
                audio = b"".join([chunk async for chunk in tool.chunks()])
            await reading
            return tool, audio, events

        tool, audio, events = asyncio.run(asyncio.wait_for(run(), TIMEOUT))
        self.assertTrue(tool.timed_out)
        self.assertIn(tool.returncode, (0, -signal.SIGTERM))
        self.assertEqual((tool.rate, tool.arguments[:2]), (24000, ["--stream", "--rate=24000"]))
        self.assertGreaterEqual(len(audio), tool.rate)  # half a second at least
        self.assertAlmostEqual(frequency(quillmere.samples(audio)[2400:], tool.rate), 1000,
                               delta=50)
        system = [e for e in events if e["event"] == "device" and e["source"] == "system"]
        self.assertEqual([(e["name"], e["sample"]) for e in system],
                         [("quillmere_test_out", 0)], events)


class RateTest(unittest.TestCase):
    def test_raw_stream_at_another_rate(self):
        with quillmere.stream(rate=24000, **options()) as tool:
            audio = quillmere.samples(collect(tool.chunks(), 0.5, tool.rate))
        self.assertEqual(tool.rate, 24000)
        self.assertAlmostEqual(frequency(audio[2400:], 24000), 1000, delta=50)

    def test_recordings_hold_the_rate_asked_for(self):
        with tempfile.TemporaryDirectory() as directory:
            for rate in (8000, 48000):
                with self.subTest(rate=rate):
                    path = os.path.join(directory, f"{rate}.wav")
                    with quillmere.record(path, 0.25, rate=rate, **options()) as tool:
                        tool.wait_done(TIMEOUT)
                    with wave.open(path) as recording:
                        self.assertEqual((recording.getframerate(), recording.getnframes()),
                                         (rate, rate // 4))


class CancelTest(unittest.TestCase):
    def test_cancel_or_timeout_ends_the_stream_cleanly(self):
        # cancel() from another thread while this one reads; a timeout by itself.
        def cancel_from_a_thread(tool):
            thread = threading.Thread(target=tool.cancel)
            thread.start()
            thread.join()

        for how, extra in (("cancel", {}), ("timeout", {"timeout": 0.5})):
            with self.subTest(how):
                with quillmere.stream(**extra, **options()) as tool:
                    read = 0
                    for chunk in tool.chunks():
                        read += len(chunk)
                        if how == "cancel":
                            cancel_from_a_thread(tool)
                self.assertTrue(read > 0 or how == "timeout")  # a slow start may read nothing
                self.assertIn(tool.returncode, (0, -signal.SIGTERM))
                self.assertEqual(tool.timed_out, how == "timeout")


class FailureTest(unittest.TestCase):
    def assertFails(self, tool, message):
        with self.assertRaises(QuillmereError) as caught:
            tool.wait_started(TIMEOUT)
        self.assertTrue(str(caught.exception).startswith(message), caught.exception)
        self.assertEqual(caught.exception.returncode, 1)
        self.assertEqual(caught.exception.stderr, ["ERROR:" + str(caught.exception)])

    def test_errors_carry_the_tools_words(self):
        with PrivateServer(kind=SERVER, microphone=False) as deaf:
            cases = [
                ("no server", ["--stream"], server.unreachable_env(),
                 "Could not connect to the sound server: "),
                ("no microphone", ["--stream-both"], deaf.env(), "No microphone found"),
            ]
            for name, arguments, env, message in cases:
                with self.subTest(name):
                    with quillmere.Quillmere(arguments, **options(env)) as tool:
                        self.assertFails(tool, message)

    def test_a_with_block_raises_what_went_wrong(self):
        with self.assertRaisesRegex(QuillmereError, "^Could not connect"):
            with quillmere.stream(**options(server.unreachable_env())) as tool:
                for _ in tool.chunks():
                    pass

    def test_an_unexpected_end_raises_from_the_stream(self):
        with quillmere.stream(**options()) as tool:
            tool.wait_started(TIMEOUT)
            with self.assertRaisesRegex(QuillmereError, "killed by SIGKILL"):
                for _ in tool.chunks():
                    tool.process.kill()

    def test_a_block_that_raises_still_ends_the_tool(self):
        with self.assertRaises(KeyError):
            with quillmere.stream_both(**options()) as tool:
                tool.wait_started(TIMEOUT)
                raise KeyError("the reader's own fault")
        self.assertEqual(tool.returncode, 0)

    def test_asyncio_failure(self):
        async def run():
            async with aio.stream(**options(server.unreachable_env())) as tool:
                await tool.wait_started()

        with self.assertRaisesRegex(QuillmereError, "^Could not connect"):
            asyncio.run(asyncio.wait_for(run(), TIMEOUT))


if __name__ == "__main__":
    unittest.main()
