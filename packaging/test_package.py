#!/usr/bin/env python3
"""Builds the Debian package in a scratch directory, unpacks it into a temporary root and runs
the unpacked tool against a private sound server.

    test_package.py CPACK CPackConfig.cmake
"""

import glob
import gzip
import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from private_server import PrivateServer  # noqa: E402

if len(sys.argv) != 3:
    sys.exit(__doc__)
CPACK, CONFIG = sys.argv[1:3]
SIGTERM_LINE = "SIGTERM received \u2014 stopping\n"


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="quillmere-package-")
        directory = cls.scratch.name
        built = subprocess.run([CPACK, "-G", "DEB", "--config", CONFIG, "-B", directory],
                               capture_output=True, text=True)
        if built.returncode != 0:
            raise AssertionError("cpack failed:\n" + built.stdout + built.stderr)
        debs = glob.glob(os.path.join(directory, "*.deb"))
        if len(debs) != 1:
            raise AssertionError(f"cpack made {debs}, not one package")
        cls.deb = debs[0]
        cls.root = os.path.join(directory, "root")
        run("dpkg-deb", "-x", cls.deb, cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_control_fields(self):
        info = run("dpkg-deb", "-I", self.deb)
        fields = dict(re.findall(r"^ (\S+): (.*)$", info, re.MULTILINE))
        self.assertEqual(fields["Package"], "quillmere")
        self.assertEqual(fields["Section"], "sound")
        depends = [alternative.split()[0] for alternative in fields["Depends"].split(", ")]
        for library in ("libpulse0", "libsoxr0", "libsndfile1"):
            self.assertIn(library, depends)
        # The summary, then a long description of lines that fit a terminal.
        description = run("dpkg-deb", "-f", self.deb, "Description").splitlines()
        self.assertGreater(len(description), 2)
        self.assertEqual([line for line in description if len(line) > 80], [])

    def test_files(self):
        contents = run("dpkg-deb", "-c", self.deb)
        files = sorted(line.split()[-1] for line in contents.splitlines()
                       if not line.startswith("d"))
        self.assertEqual(files, ["./usr/bin/quillmere", "./usr/share/doc/quillmere/copyright",
                                 "./usr/share/man/man1/quillmere.1.gz"])
        with gzip.open(os.path.join(self.root, "usr/share/man/man1/quillmere.1.gz"), "rt") as page:
            self.assertIn('.TH "quillmere" "1"', page.read())
        # Debian's machine-readable copyright file: one licence for every file, with its text.
        with open(os.path.join(self.root, "usr/share/doc/quillmere/copyright")) as copyright:
            text = copyright.read()
        fields = dict(re.findall(r"^(\S+): (.*)$", text, re.MULTILINE))
        self.assertEqual(
            (fields["Format"], fields["Files"], fields["License"]),
            ("https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/", "*", "MIT"))
        self.assertIn(" Permission is hereby granted, free of charge,", text)

    def test_unpacked_tool_streams_and_stops_on_sigterm(self):
        binary = os.path.join(self.root, "usr/bin/quillmere")
        with PrivateServer(microphone=False) as server:
            tool = subprocess.Popen([binary, "--stream"], env=server.environ(),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                audio = b""
                while len(audio) < 3200:  # a tenth of a second
                    data = os.read(tool.stdout.fileno(), 65536)
                    self.assertTrue(data, "standard output ended before any audio")
                    audio += data
                tool.terminate()
                tool.stdout.read()
                self.assertEqual(tool.wait(10), 0)
                self.assertEqual(tool.stderr.read().decode(), "STARTED\n" + SIGTERM_LINE)
            finally:
                if tool.poll() is None:
                    tool.kill()
                    tool.wait()
                tool.stdout.close()
                tool.stderr.close()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
