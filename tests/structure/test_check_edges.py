"""The edge check finds each kind of upward edge in a small tree, accepts what the link lines
allow, and its allow-list passes only edges that still exist."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "check_edges.py")
sys.path.insert(0, os.path.dirname(SCRIPT))
import check_edges  # noqa: E402
import structure_model  # noqa: E402


def library(name, folder, sources, links=()):
    return {"name": name, "type": "STATIC_LIBRARY", "folder": folder, "sources": sources,
            "links": list(links)}


MODEL = [
    library("base", "base", ["base/base.cpp"], ["OpenSSL::Crypto"]),
    library("other", "other", ["other/other.cpp"]),
    library("app", "app", ["app/app.cpp", "app/parts/part.cpp"], ["base"]),
    library("top", "top", ["top/top.cpp"], ["app"]),
    library("host", "client/host", ["client/host/session.cpp"], ["base"]),
    library("viewer", "client/viewer", ["client/viewer/view.cpp"], ["host"]),
    library("wall", "launcher/ui", ["launcher/ui/wall.cpp"], ["viewer"]),
    library("bench_support", "bench", ["bench/support.cpp"], ["base"]),
    {"name": "ProgramA", "type": "EXECUTABLE", "folder": "programs",
     "sources": ["programs/main.cpp"], "links": ["app"]},
    {"name": "ProgramB", "type": "EXECUTABLE", "folder": "programs",
     "sources": ["programs/main.cpp"], "links": ["other"]},
]

FILES = {
    "base/base.cpp": '#include "base/base.h"\n',
    "base/base.h": "#pragma once\n#include <string>\n",
    "other/other.cpp": '#include "other/other.h"\n',
    "other/other.h": "#pragma once\n",
    # A header of a library app does not link; a tests/ header; its own parts folder.
    "app/app.cpp": ('#include "app/app.h"\n#include "base/base.h"\n'
                    '  #  include "other/other.h"\n#include "tests/support/fake.h"\n'),
    "app/app.h": '#pragma once\n#include "parts/part.h"\n#include "generated/unit.h"\n',
    "app/parts/part.cpp": '#include "app/parts/part.h"\n',
    "app/parts/part.h": '#pragma once\n#include "other/other.h"\n',
    # Through app, top reaches base.
    "top/top.cpp": '#include "base/base.h"\n#include "app/app.h"\n',
    "client/host/session.cpp": '#include "client/host/session.h"\n',
    "client/host/session.h": "#pragma once\n",
    "client/viewer/view.cpp": '#include "client/host/session.h"\n',
    "launcher/ui/wall.cpp": '#include "base/base.h"\n',
    "bench/support.cpp": '#include "tests/support/fake.h"\n#include "base/base.h"\n',
    "tests/support/fake.h": "#pragma once\n",
    # Each program takes its own branch.
    "programs/main.cpp": ('#if A\n#include "app/app.h"\n#else\n#include "other/other.h"\n'
                          "#endif\n"),
}

EXPECTED = {
    ("include", "app", "other"),         # app.cpp, and part.h through its own folder
    ("include", "app", "tests/support"),
    ("viewer-includes-host", "client/viewer", "client/host"),
    ("launcher-links-host", "launcher/ui", "client/host"),
}


class CheckEdgesTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.folder.name, "tree")
        for path, text in FILES.items():
            os.makedirs(os.path.join(self.root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(self.root, path), "w", encoding="utf-8") as stream:
                stream.write(text)
        self.model = os.path.join(self.folder.name, "model.json")
        with open(self.model, "w", encoding="utf-8") as stream:
            json.dump(MODEL, stream)

    def tearDown(self):
        self.folder.cleanup()

    def run_script(self, allow_lines=None):
        command = [sys.executable, SCRIPT, "--model", self.model, "--root", self.root]
        if allow_lines is not None:
            allow = os.path.join(self.folder.name, "allow.txt")
            with open(allow, "w", encoding="utf-8") as stream:
                stream.write("\n".join(allow_lines) + "\n")
            command += ["--allow", allow]
        return subprocess.run(command, capture_output=True, text=True, check=False)

    def test_finds_every_upward_edge_and_nothing_the_links_allow(self):
        violations = check_edges.find_violations(structure_model.load(self.model), self.root)
        self.assertEqual({violation.key() for violation in violations}, EXPECTED)
        texts = [violation.text for violation in violations]
        self.assertIn("app/parts/part.h includes other/other.h of other, which app does not link",
                      texts)
        self.assertIn("wall links host", texts)

    def test_allow_list_passes_listed_edges_and_fails_on_stale_or_bad_entries(self):
        listed = ["# moving", *(" ".join(key) for key in sorted(EXPECTED))]
        result = self.run_script(listed)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("allowed for now: viewer-includes-host: client/viewer/view.cpp includes "
                      "client/host/session.h", result.stdout)

        result = self.run_script(listed[:-1])
        self.assertEqual(result.returncode, 1)
        self.assertIn("viewer-includes-host client/viewer client/host", result.stderr)

        result = self.run_script(listed + ["launcher-links-host launcher/ui client/encode"])
        self.assertEqual(result.returncode, 1)
        self.assertIn("matches nothing any more", result.stderr)

        result = self.run_script(["viewer-includes-host client/viewer"])
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("allow.txt:1: expected", result.stderr)


LAYERED_MODEL = [
    library("base", "base", ["base/base.cpp"]),
    library("shared", "shared", ["shared/shared.cpp"], ["base", "console_part"]),
    library("console_part", "console/part", ["console/part/part.cpp"], ["base", "shared"]),
    library("console", "console", ["console/console.cpp"], ["console_part", "agent"]),
    library("agent", "agent", ["agent/agent.cpp"], ["shared", "Qt6::Widgets"]),
    library("stray", "stray", ["stray/stray.cpp"], ["base"]),
    library("bench_support", "bench", ["bench/support.cpp"], ["console", "agent"]),
    {"name": "Console", "type": "EXECUTABLE", "folder": "programs",
     "sources": ["programs/console.cpp"], "links": ["console", "agent"]},
]

LAYERS = """# floors
0 base
1 shared
2 console agent
3 programs
programs console agent
"""


class LayersTest(unittest.TestCase):
    def test_programs_never_link_each_other_and_nothing_links_upward(self):
        with tempfile.TemporaryDirectory() as folder:
            model_path = os.path.join(folder, "model.json")
            with open(model_path, "w", encoding="utf-8") as stream:
                json.dump(LAYERED_MODEL, stream)
            layers_path = os.path.join(folder, "layers.txt")
            with open(layers_path, "w", encoding="utf-8") as stream:
                stream.write(LAYERS)
            violations = check_edges.layer_violations(structure_model.load(model_path),
                                                      check_edges.Layers.read(layers_path))
        self.assertEqual({violation.key() for violation in violations}, {
            ("upward", "shared", "console/part"),
            ("program-links-program", "console", "agent"),
            ("upward", "stray", "stray"),
        })
        self.assertIn("console of program folder console/ links agent of program folder agent/",
                      [violation.text for violation in violations])

    def test_a_layers_file_without_programs_or_with_a_bad_line_is_refused(self):
        for text, message in (("0 base\n", "no \"programs"),
                              ("low base\nprograms\n", "layers.txt:1: expected"),
                              ("0 base\nprograms app\n", "program folder app has no floor")):
            with self.subTest(text=text), tempfile.TemporaryDirectory() as folder:
                layers_path = os.path.join(folder, "layers.txt")
                with open(layers_path, "w", encoding="utf-8") as stream:
                    stream.write(text)
                with self.assertRaises(SystemExit) as raised:
                    check_edges.Layers.read(layers_path)
                self.assertIn(message, str(raised.exception.code))


if __name__ == "__main__":
    unittest.main()
