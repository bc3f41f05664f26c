"""The install that README.md describes, followed step by step on Debian's own Python and
packages with no package index, then the installed library, imported from elsewhere, run against
the real tool (QUILLMERE_BINARY, else quillmere on PATH) on a private sound server: PulseAudio,
or PipeWire with QUILLMERE_TEST_SERVER=pipewire."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests"))
from private_server import PrivateServer  # noqa: E402

SOURCE = Path(__file__).resolve().parents[1]
DEBIAN_PYTHON = "/usr/bin/python3"
_binary = os.environ.get("QUILLMERE_BINARY") or "quillmere"
BINARY = os.path.abspath(shutil.which(_binary) or _binary)
SERVER = os.environ.get("QUILLMERE_TEST_SERVER") or "pulseaudio"

# Run by the virtual environment's Python: records one second and says what it used, and
# whether the typing marker was installed with the code.
RECORD_ONE_SECOND = """
import json, os, sys, wave
import quillmere
with quillmere.record(sys.argv[1], 1, binary=sys.argv[2]) as tool:
    path = tool.wait_done(timeout=10)
with wave.open(path) as recording:
    frames = recording.getnframes()
typed = os.path.exists(os.path.join(os.path.dirname(quillmere.__file__), "py.typed"))
print(json.dumps({"module": quillmere.__file__, "path": path, "frames": frames, "typed": typed}))
"""


def run(command, **options):
    done = subprocess.run(command, capture_output=True, text=True, timeout=120, **options)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(command)} exited with {done.returncode}:\n"
                             + done.stdout + done.stderr)
    return done.stdout


class InstallTest(unittest.TestCase):
    def test_installed_library_records_with_the_tool(self):
        with tempfile.TemporaryDirectory(prefix="quillmere-install-") as directory:
            # Nothing from the source tree or a package index: pip may use only what Debian's
            # packages put in the environment.
            environment = {name: value for name, value in os.environ.items()
                           if name not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")}
            environment.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
            # pip builds inside the directory it is given: a copy keeps its build/ and egg-info
            # out of the source tree, and apart from another run's.
            source = os.path.join(directory, "python")
            shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns(
                "build", "*.egg-info", "__pycache__"))
            env = os.path.join(directory, "env")
            run([DEBIAN_PYTHON, "-m", "venv", "--system-site-packages", env],
                cwd=directory, env=environment)
            run([os.path.join(env, "bin", "pip"), "install", "--no-build-isolation", source],
                cwd=directory, env=environment)
            shutil.rmtree(source)  # what runs next can only be the installed copy

            recording = os.path.join(directory, "take.wav")
            with PrivateServer(kind=SERVER, microphone=False) as server:
                said = json.loads(run(
                    [os.path.join(env, "bin", "python"), "-c", RECORD_ONE_SECOND, recording,
                     BINARY], cwd=directory, env=server.environ(environment)))
            self.assertTrue(said["module"].startswith(os.path.join(env, "lib", "")), said)
            self.assertEqual((said["path"], said["frames"]), (recording, 16000))
            self.assertTrue(said["typed"], "the wheel has no py.typed")


if __name__ == "__main__":
    unittest.main()
