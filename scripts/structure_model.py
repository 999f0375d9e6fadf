"""The tree's libraries and programs as CMake sees them, read from the structure model that a
configured build writes (<build>/structure_model.json, made by tests/structure/)."""

import json
import os
import sys

EXECUTABLE = "EXECUTABLE"


class Target:
    def __init__(self, entry):
        self.name = entry["name"]
        self.type = entry["type"]
        self.folder = entry["folder"]
        self.sources = list(entry.get("sources", []))
        self.links = list(entry.get("links", []))

    @property
    def is_library(self):
        return self.type != EXECUTABLE

    def owned_folders(self):
        """The folders whose headers belong to this library: its own and those of its sources."""
        folders = {self.folder}
        folders.update(os.path.dirname(source) for source in self.sources)
        return folders


class Model:
    def __init__(self, entries):
        self.targets = [Target(entry) for entry in entries]
        self.by_name = {target.name: target for target in self.targets}

    def own_links(self, target):
        return [link for link in target.links if link in self.by_name]

    def external_links(self, target):
        return [link for link in target.links if link not in self.by_name]

    def closure(self, target):
        """Every target of the tree that `target` links, directly or through others."""
        seen = set()
        pending = self.own_links(target)
        while pending:
            name = pending.pop()
            if name in seen:
                continue
            seen.add(name)
            pending.extend(self.own_links(self.by_name[name]))
        return seen


def load(path):
    try:
        with open(path, encoding="utf-8") as stream:
            return Model(json.load(stream))
    except FileNotFoundError:
        sys.exit(f"{path} not found: configure a build with tests first "
                 "(cmake -S . -B build), then pass --model build/structure_model.json")


def repo_root():
    return os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
