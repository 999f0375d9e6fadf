"""The library table generator keeps the hand-written text, reports what is missing, and its
check fails on a table out of step."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "architecture_table.py")
sys.path.insert(0, os.path.dirname(SCRIPT))
import architecture_table  # noqa: E402

MODEL = [
    {"name": "brenmarlow_core", "type": "STATIC_LIBRARY", "folder": "core",
     "sources": ["core/a.cpp"], "links": ["OpenSSL::Crypto"]},
    {"name": "brenmarlow_app", "type": "STATIC_LIBRARY", "folder": "app",
     "sources": ["app/b.cpp", "app/parts/c.cpp"], "links": ["brenmarlow_core", "dl"]},
    {"name": "Tool", "type": "EXECUTABLE", "folder": "programs",
     "sources": ["programs/tool_main.cpp"], "links": ["brenmarlow_app"]},
]


def document(library_rows, program_rows):
    return "\n".join(
        ["# Doc", "", architecture_table.begin_marker("programs")] + program_rows +
        [architecture_table.end_marker("programs"), "", "text between",
         architecture_table.begin_marker("libraries")] + library_rows +
        [architecture_table.end_marker("libraries"), "", "tail"]) + "\n"


class ArchitectureTableTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.model = os.path.join(self.folder.name, "model.json")
        self.doc = os.path.join(self.folder.name, "architecture.md")
        with open(self.model, "w", encoding="utf-8") as stream:
            json.dump(MODEL, stream)

    def tearDown(self):
        self.folder.cleanup()

    def run_script(self, *extra):
        return subprocess.run([sys.executable, SCRIPT, "--model", self.model, "--doc", self.doc,
                               *extra], capture_output=True, text=True, check=False)

    def write(self, text):
        with open(self.doc, "w", encoding="utf-8") as stream:
            stream.write(text)

    def read(self):
        with open(self.doc, encoding="utf-8") as stream:
            return stream.read()

    def test_regenerates_from_cmake_and_keeps_the_hand_written_column(self):
        # A stale row (wrong links, a library that is gone) and a hand text holding a '|'.
        self.write(document(
            ["| `old/` | `brenmarlow_app` | the app's `a|b` parts | `brenmarlow_gone` |",
             "| `gone/` | `brenmarlow_gone` | removed | nothing |"],
            ["| `Tool` | | | runs the app |"]))
        result = self.run_script()
        self.assertEqual(result.returncode, 1, result.stderr)  # brenmarlow_core lacks its text
        self.assertIn("brenmarlow_core has no \"holds\" text", result.stderr)
        text = self.read()
        self.assertIn("| `core/` | `brenmarlow_core` |  | `OpenSSL::Crypto` |", text)
        self.assertIn("| `app/` | `brenmarlow_app` | the app's `a|b` parts | "
                      "`brenmarlow_core`, `dl` |", text)
        self.assertNotIn("brenmarlow_gone", text)
        self.assertIn("| `Tool` | `programs/tool_main.cpp` | `brenmarlow_app` | runs the app |",
                      text)
        self.assertTrue(text.startswith("# Doc\n") and "text between" in text and
                        text.endswith("tail\n"))

        # Once described, the regenerated document passes the check unchanged.
        self.write(text.replace("| `brenmarlow_core` |  |", "| `brenmarlow_core` | the core |"))
        before = self.read()
        self.assertEqual(self.run_script("--check").returncode, 0)
        self.assertEqual(self.run_script().returncode, 0)
        self.assertEqual(self.read(), before)

    def test_check_fails_on_a_table_out_of_step_and_says_how_to_regenerate(self):
        self.write(document(
            ["| `core/` | `brenmarlow_core` | the core | `OpenSSL::Crypto` |",
             "| `app/` | `brenmarlow_app` | the app | `brenmarlow_core` |"],
            ["| `Tool` | `programs/tool_main.cpp` | `brenmarlow_app` | runs |"]))
        before = self.read()
        result = self.run_script("--check")
        self.assertEqual(result.returncode, 1)
        self.assertIn("+| `app/` | `brenmarlow_app` | the app | `brenmarlow_core`, `dl` |",
                      result.stdout)
        self.assertIn("scripts/architecture_table.py --model", result.stderr)
        self.assertEqual(self.read(), before)  # a check never writes

    def test_a_document_without_the_markers_is_refused(self):
        self.write("# Doc\n\n| folder | library |\n")
        result = self.run_script("--check")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("lacks the lines", result.stderr)


if __name__ == "__main__":
    unittest.main()
