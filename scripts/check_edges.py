#!/usr/bin/env python3
"""Checks the tree's include and link edges against its CMake link lines.

Rules (a failure names the file, the header and the two libraries):
  include               a library or program includes a header of a library it does not link,
                        directly or through others;
  viewer-includes-host  code under client/viewer/ includes a header under client/host/;
  launcher-links-host   a library under launcher/ links, directly or through others, a library
                        of client/host/, client/capture/, client/encode/ or client/input/injection/;
and, given a layers file (--layers), by top-level folder:
  program-links-program a library in one program's folder links a library in another's;
  upward                a library links one whose top-level folder sits on a higher floor, or its
                        own top-level folder has no floor. Tests, benchmarks and fuzz targets
                        are not placed.

A layers file has lines "<floor> <folder>..." (floor 0 lowest) and one line
"programs <folder>..." naming the program folders, each of which must also have a floor; '#'
starts a comment.

An edge may be listed in an allow-list file (lines "<rule> <from folder> <to folder>", '#'
starts a comment) while the code that makes it moves; listed edges are reported but pass, and
an entry that no longer matches anything fails, so the list only shrinks.

    python3 scripts/check_edges.py --model build/structure_model.json \
        --allow tests/structure/allowed_edges.txt --layers tests/structure/layers.txt
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import structure_model  # noqa: E402

INCLUDE = "include"
VIEWER_INCLUDES_HOST = "viewer-includes-host"
LAUNCHER_LINKS_HOST = "launcher-links-host"
PROGRAM_LINKS_PROGRAM = "program-links-program"
UPWARD = "upward"
ALLOWABLE = (INCLUDE, VIEWER_INCLUDES_HOST, LAUNCHER_LINKS_HOST, PROGRAM_LINKS_PROGRAM, UPWARD)
UNPLACED = ("tests", "bench", "fuzz")
HOST_SIDE_FOLDERS = ("client/host", "client/capture", "client/encode", "client/input/injection")
HEADER_SUFFIXES = (".h", ".hpp")
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def under(path, folder):
    return path == folder or path.startswith(folder + "/")


def top_folder(folder):
    return folder.split("/", 1)[0]


class Layers:
    """Floors of the top-level folders, and which of them are programs' own."""

    def __init__(self, floors, programs):
        self.floors, self.programs = floors, programs

    @staticmethod
    def read(path):
        floors, programs, program_line = {}, set(), None
        with open(path, encoding="utf-8") as stream:
            for number, line in enumerate(stream, 1):
                fields = line.split("#", 1)[0].split()
                if not fields:
                    continue
                if fields[0] == "programs":
                    programs.update(fields[1:])
                    program_line = number
                    continue
                if not fields[0].isdigit() or len(fields) < 2:
                    sys.exit(f"{path}:{number}: expected \"<floor> <folder>...\" or "
                             "\"programs <folder>...\"")
                for folder in fields[1:]:
                    floors[folder] = int(fields[0])
        if program_line is None:
            sys.exit(f"{path}: no \"programs <folder>...\" line")
        for folder in programs:
            if folder not in floors:
                sys.exit(f"{path}:{program_line}: program folder {folder} has no floor")
        return Layers(floors, programs)


def layer_violations(model, layers):
    violations = []
    for target in model.targets:
        source_top = top_folder(target.folder)
        if not target.is_library or source_top in UNPLACED:
            continue
        if source_top not in layers.floors:
            violations.append(Violation(
                UPWARD, target.folder, target.folder,
                f"{target.name} is in {source_top}/, which the layers file gives no floor"))
            continue
        for name in model.own_links(target):
            linked = model.by_name[name]
            linked_top = top_folder(linked.folder)
            if linked_top == source_top or linked_top in UNPLACED:
                continue
            if source_top in layers.programs and linked_top in layers.programs:
                violations.append(Violation(
                    PROGRAM_LINKS_PROGRAM, target.folder, linked.folder,
                    f"{target.name} of program folder {source_top}/ links {name} of "
                    f"program folder {linked_top}/"))
            elif layers.floors.get(linked_top, -1) > layers.floors[source_top]:
                violations.append(Violation(
                    UPWARD, target.folder, linked.folder,
                    f"{target.name} ({source_top}/, floor {layers.floors[source_top]}) links "
                    f"{name} ({linked_top}/, floor {layers.floors[linked_top]})"))
    return violations


class Violation:
    def __init__(self, rule, source, target, text):
        self.rule, self.source, self.target, self.text = rule, source, target, text

    def key(self):
        return (self.rule, self.source, self.target)


class Tree:
    """The model's targets with the files each owns in the source tree at `root`."""

    def __init__(self, model, root):
        self.model, self.root = model, root
        self.libraries = [target for target in model.targets if target.is_library]
        self.folder_owners = {}
        for library in self.libraries:
            for folder in library.owned_folders():
                self.folder_owners.setdefault(folder, []).append(library)

    def header_owner(self, header):
        """The library a header belongs to: the one with a source of the same name beside it,
        else the one library that owns its folder; None when no library or several do."""
        folder, stem = os.path.dirname(header), os.path.splitext(header)[0]
        owners = self.folder_owners.get(folder, [])
        for library in owners:
            if any(os.path.splitext(source)[0] == stem for source in library.sources):
                return library
        return owners[0] if len(owners) == 1 else None

    def files(self, target):
        """The target's sources, and for a library the headers it owns."""
        files = list(target.sources)
        if target.is_library:
            for folder in sorted(target.owned_folders()):
                directory = os.path.join(self.root, folder)
                if not os.path.isdir(directory):
                    continue
                for name in sorted(os.listdir(directory)):
                    path = f"{folder}/{name}" if folder else name
                    if name.endswith(HEADER_SUFFIXES) and self.header_owner(path) is target:
                        files.append(path)
        return files

    def includes(self, path):
        """The tree's headers that a file includes, as paths from the root; system headers and
        generated ones are not in the tree and are left out."""
        try:
            with open(os.path.join(self.root, path), encoding="utf-8", errors="replace") as stream:
                text = stream.read()
        except FileNotFoundError:
            return []
        found = []
        for name in INCLUDE_LINE.findall(text):
            for candidate in (os.path.join(os.path.dirname(path), name), name):
                candidate = os.path.normpath(candidate)
                if os.path.isfile(os.path.join(self.root, candidate)):
                    found.append(candidate)
                    break
        return found


def find_violations(model, root, layers=None):
    tree = Tree(model, root)
    # A file built into several programs (each taking its own branch of an #if) may use what
    # any of them links.
    reachable = {}
    for target in model.targets:
        for path in tree.files(target):
            reachable.setdefault(path, set()).update(model.closure(target) | {target.name})
    violations = []
    for target in model.targets:
        for path in tree.files(target):
            for header in tree.includes(path):
                owner = tree.header_owner(header)
                folder = os.path.dirname(header)
                if owner is None and not tree.folder_owners.get(folder):
                    # Measuring programs share the tests' fixtures; nothing else may.
                    if folder != os.path.dirname(path) and not (
                            under(path, "bench") and under(header, "tests")):
                        violations.append(Violation(
                            INCLUDE, target.folder, folder,
                            f"{path} includes {header}, whose folder is no library's"))
                elif owner is not None and owner.name not in reachable[path]:
                    violations.append(Violation(
                        INCLUDE, target.folder, owner.folder,
                        f"{path} includes {header} of {owner.name}, which {target.name} "
                        "does not link"))
                if under(path, "client/viewer") and under(header, "client/host"):
                    violations.append(Violation(
                        VIEWER_INCLUDES_HOST, os.path.dirname(path), folder,
                        f"{path} includes {header}"))
        if target.is_library and under(target.folder, "launcher"):
            for name in sorted(model.closure(target)):
                linked = model.by_name[name]
                if any(under(linked.folder, folder) for folder in HOST_SIDE_FOLDERS):
                    violations.append(Violation(
                        LAUNCHER_LINKS_HOST, target.folder, linked.folder,
                        f"{target.name} links {name}"))
    if layers is not None:
        violations.extend(layer_violations(model, layers))
    return violations


def read_allow_list(path):
    allowed = set()
    if not path:
        return allowed
    with open(path, encoding="utf-8") as stream:
        for number, line in enumerate(stream, 1):
            fields = line.split("#", 1)[0].split()
            if not fields:
                continue
            if len(fields) != 3 or fields[0] not in ALLOWABLE:
                sys.exit(f"{path}:{number}: expected \"<rule> <from folder> <to folder>\" with "
                         f"the rule one of {', '.join(ALLOWABLE)}")
            allowed.add(tuple(fields))
    return allowed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", required=True, help="<build>/structure_model.json")
    parser.add_argument("--allow", help="allow-list file")
    parser.add_argument("--layers", help="floors of the top-level folders")
    parser.add_argument("--root", default=structure_model.repo_root(), help="source tree")
    args = parser.parse_args()

    model = structure_model.load(args.model)
    allowed = read_allow_list(args.allow)
    layers = Layers.read(args.layers) if args.layers else None
    violations = find_violations(model, args.root, layers)
    failed, used = [], set()
    for violation in violations:
        if violation.key() in allowed:
            used.add(violation.key())
            print(f"allowed for now: {violation.rule}: {violation.text}")
        else:
            failed.append(violation)
    for violation in failed:
        print(f"{violation.rule}: {violation.text}", file=sys.stderr)
    stale = sorted(allowed - used)
    for entry in stale:
        print(f"{args.allow}: \"{' '.join(entry)}\" matches nothing any more; remove it",
              file=sys.stderr)
    if failed:
        print("\nFix an include edge by linking the library in the including folder's "
              "CMakeLists.txt (and its README's dependency line), or by moving the code to a "
              "folder that may use it.", file=sys.stderr)
        keys = sorted({violation.key() for violation in failed})
        if keys:
            print("Only while the code that makes it moves, an edge may be listed in the "
                  "allow-list:", file=sys.stderr)
            for key in keys:
                print("  " + " ".join(key), file=sys.stderr)
    return 1 if failed or stale else 0


if __name__ == "__main__":
    sys.exit(main())
