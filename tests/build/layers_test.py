"""The layer rule as the build enforces it: a source of a layer sees the headers of its own layer
and of the layers below it, and an include of a layer above it (or beside it, as image I/O is
beside the library above plane) does not compile. Each case compiles a one-line probe with the
compile command the build uses for a real source of the layer (compile_commands.json).

    layers_test.py BUILD/compile_commands.json
"""

import json
import os
import shlex
import subprocess
import sys
import tempfile
import unittest

COMMANDS = sys.argv.pop(1) if len(sys.argv) > 1 else "compile_commands.json"
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

CASES = [  # layer, header it includes, whether that compiles
    ("plane", "plane/tasks.h", True),
    ("plane", "linalg/linalg.h", False),
    ("plane", "io/io_png.h", False),
    ("linalg", "plane/plane.h", True),
    ("linalg", "pyramid/fft.h", False),
    ("pyramid", "linalg/linalg.h", True),
    ("pyramid", "denoise/denoise.h", False),
    ("denoise", "pyramid/fft.h", True),
    ("denoise", "io/io_png.h", False),
    ("denoise", "app/frontend.h", False),
    ("io", "plane/tasks.h", True),
    ("io", "linalg/linalg.h", False),
    ("io", "denoise/denoise.h", False),
    ("app", "denoise/denoise.h", True),
    ("app", "io/image_file.h", True),
]


def layer_command(entries, layer):
    """The compile command of the first C++ source of the layer's own library, as a list."""
    folder = os.path.join(SOURCE, layer) + os.sep
    for entry in entries:
        if entry["file"].startswith(folder) and entry["file"].endswith(".cpp") and \
                "pyrclean_%s.dir" % layer in entry["command"]:
            return shlex.split(entry["command"])
    raise LookupError("no source of %s/ in %s" % (layer, COMMANDS))


def probe(command, header, folder):
    """Compiles `#include "header"` with the command's flags; True when it compiles."""
    probe_file = os.path.join(folder, "probe.cpp")
    with open(probe_file, "w") as f:
        f.write('#include "%s"\n' % header)
    flags, skip = [], False
    for word in command[1:]:
        if skip:
            skip = False
        elif word in ("-o", "-c", "-MF", "-MT", "-MQ"):
            skip = True
        elif word not in ("-MD", "-MMD"):
            flags.append(word)
    run = subprocess.run([command[0], *flags, "-fsyntax-only", probe_file], capture_output=True,
                         text=True, cwd=folder)
    return run.returncode == 0, run.stderr


class LayerRule(unittest.TestCase):
    def test_includes(self):
        with open(COMMANDS) as f:
            entries = json.load(f)
        with tempfile.TemporaryDirectory() as folder:
            for layer, header, compiles in CASES:
                with self.subTest(layer=layer, header=header):
                    ok, errors = probe(layer_command(entries, layer), header, folder)
                    self.assertEqual(ok, compiles, errors)
                    if not compiles:
                        self.assertIn("No such file", errors)


if __name__ == "__main__":
    unittest.main()
