#!/usr/bin/python3
"""Checks the dependency rule of src/: a folder includes only from itself and
from folders on lower floors, and folders that share a floor do not include
each other.

The floors are read from the README's developer section, the block between
the lines "<!-- floors -->" and "<!-- /floors -->": one floor per line,
lowest first, folders of one floor separated by blanks; "main.cpp" stands
for the files directly in src/.

  check_layers.py README SRC_DIR

Prints one line per include that breaks the rule and exits with status 1,
or exits with 0 when there is none.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def read_floors(readme_text):
    """{folder: floor number} from the README's floors block."""
    match = re.search(r"<!-- floors -->\n(.*?)<!-- /floors -->", readme_text, re.DOTALL)
    if not match:
        raise ValueError("the README has no <!-- floors --> block")
    floors = {}
    lines = [line.strip().strip("`") for line in match.group(1).splitlines()]
    for number, line in enumerate(line for line in lines if line and not line.startswith("```")):
        for folder in line.split():
            floors["" if folder == "main.cpp" else folder] = number
    return floors


def folder_of(relative_dir, floors):
    """The deepest listed folder holding `relative_dir`, or None."""
    if not relative_dir:
        return "" if "" in floors else None
    parts = relative_dir.split("/")
    for depth in range(len(parts), 0, -1):
        candidate = "/".join(parts[:depth])
        if candidate in floors:
            return candidate
    return None


def violations(floors, src):
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".in") or not path.is_file():
            continue
        relative = path.relative_to(src)
        here = folder_of(str(relative.parent) if str(relative.parent) != "." else "", floors)
        if here is None:
            found.append(f"{relative}: folder {relative.parent} is on no floor")
            continue
        for included in INCLUDE.findall(path.read_text(errors="replace")):
            target_dir = str(pathlib.PurePosixPath(included).parent)
            if target_dir == ".":
                continue  # a header beside the file or a generated one
            there = folder_of(target_dir, floors)
            if there is None:
                found.append(f"{relative}: includes {included}, whose folder is on no floor")
            elif there != here and floors[there] >= floors[here]:
                how = "a folder of the same floor" if floors[there] == floors[here] else "a higher floor"
                found.append(f"{relative}: includes {included} from {how} ({there or 'main.cpp'})")
    return found


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    floors = read_floors(pathlib.Path(argv[1]).read_text())
    found = violations(floors, pathlib.Path(argv[2]))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
