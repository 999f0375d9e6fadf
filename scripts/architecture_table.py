#!/usr/bin/env python3
"""Writes the library and program tables of docs/architecture.md from CMake, or checks them.

The folder, library, entry and link columns come from a configured build's structure model;
the "holds" and "state" columns are written by hand in the tables themselves and kept as they
stand. A library or program without that text is reported, and so is a table out of step.

    python3 scripts/architecture_table.py --model build/structure_model.json          # rewrite
    python3 scripts/architecture_table.py --model build/structure_model.json --check  # compare
"""

import argparse
import difflib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import structure_model  # noqa: E402

LIBRARIES = "libraries"
PROGRAMS = "programs"
HEADERS = {
    LIBRARIES: ["| folder | library | holds | links |", "|---|---|---|---|"],
    PROGRAMS: ["| program | entry | links | state |", "|---|---|---|---|"],
}
HAND_COLUMN = {LIBRARIES: "holds", PROGRAMS: "state"}


def begin_marker(block):
    return (f"<!-- BEGIN generated {block}: scripts/architecture_table.py writes every column but "
            f"\"{HAND_COLUMN[block]}\", which is written here by hand -->")


def end_marker(block):
    return f"<!-- END generated {block} -->"


def code(text):
    return f"`{text}`"


def links_cell(model, target):
    return ", ".join(code(link) for link in target.links) or "nothing"


def find_block(lines, block):
    begin, end = begin_marker(block), end_marker(block)
    try:
        first = next(i for i, line in enumerate(lines) if line.strip() == begin)
        last = next(i for i in range(first, len(lines)) if lines[i].strip() == end)
    except StopIteration:
        sys.exit(f"the document lacks the lines\n{begin}\n{end}\naround its {block} table")
    return first, last


def hand_texts(rows, block):
    """The hand-written column of each row by its name: the library (second cell) or the
    program (first cell). The hand column may itself hold a '|'."""
    texts = {}
    for row in rows:
        if not row.startswith("|") or row in HEADERS[block]:
            continue
        cells = [cell.strip() for cell in row.strip().strip("|").split("|")]
        if len(cells) < 4:
            continue
        if block == LIBRARIES:
            texts[cells[1].strip("`")] = "|".join(cells[2:-1]).strip()
        else:
            texts[cells[0].strip("`")] = "|".join(cells[3:]).strip()
    return texts


def library_rows(model, texts):
    rows, missing = [], []
    for target in model.targets:
        if not target.is_library:
            continue
        holds = texts.get(target.name, "")
        if not holds:
            missing.append(target.name)
        rows.append(f"| {code(target.folder + '/')} | {code(target.name)} | {holds} | "
                    f"{links_cell(model, target)} |")
    return rows, missing


def program_rows(model, texts):
    rows, missing = [], []
    for target in model.targets:
        if target.is_library or target.folder != "programs":
            continue
        state = texts.get(target.name, "")
        if not state:
            missing.append(target.name)
        entry = ", ".join(code(source) for source in target.sources)
        rows.append(f"| {code(target.name)} | {entry} | {links_cell(model, target)} | {state} |")
    return rows, missing


def generate(lines, model):
    """The document with both tables regenerated, and the names that lack hand-written text."""
    missing = []
    for block, make_rows in ((LIBRARIES, library_rows), (PROGRAMS, program_rows)):
        first, last = find_block(lines, block)
        rows, block_missing = make_rows(model, hand_texts(lines[first + 1:last], block))
        missing += [(block, name) for name in block_missing]
        lines = lines[:first + 1] + HEADERS[block] + rows + lines[last:]
    return lines, missing


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", required=True, help="<build>/structure_model.json")
    parser.add_argument("--doc", default=os.path.join(structure_model.repo_root(), "docs",
                                                      "architecture.md"))
    parser.add_argument("--check", action="store_true",
                        help="fail when the committed tables differ from CMake's")
    args = parser.parse_args()

    model = structure_model.load(args.model)
    with open(args.doc, encoding="utf-8") as stream:
        current = stream.read().splitlines()
    wanted, missing = generate(current, model)
    for block, name in missing:
        print(f"{args.doc}: {name} has no \"{HAND_COLUMN[block]}\" text in the {block} table; "
              "write it there", file=sys.stderr)
    if not args.check:
        if wanted != current:
            with open(args.doc, "w", encoding="utf-8") as stream:
                stream.write("\n".join(wanted) + "\n")
            print(f"{args.doc}: tables rewritten")
        return 1 if missing else 0
    if wanted != current:
        sys.stdout.writelines(line + "\n" for line in difflib.unified_diff(
            current, wanted, "committed", "from CMake", lineterm=""))
        print(f"\n{args.doc} is out of step with CMake. Regenerate its tables with\n"
              f"  python3 scripts/architecture_table.py --model {args.model}\n"
              "and commit the result.", file=sys.stderr)
        return 1
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
