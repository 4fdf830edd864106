#!/usr/bin/env python3
"""Checks that each component under src/ includes and links only itself and
the components before it in VELMORA_COMPONENTS (the top CMakeLists.txt).

    check_layers.py <source dir>

Prints one line per include or link against the order and exits 1 when
there is any."""
import pathlib
import re
import sys


def components(root):
    text = (root / "CMakeLists.txt").read_text()
    m = re.search(r"set\(VELMORA_COMPONENTS\s+([^)]*)\)", text)
    if not m:
        sys.exit("check_layers: no VELMORA_COMPONENTS in CMakeLists.txt")
    return m.group(1).split()


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    order = components(root)
    rank = {c: i for i, c in enumerate(order)}
    faults = []
    include = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/')
    for c in order:
        folder = root / "src" / c
        cmake = (folder / "CMakeLists.txt").read_text()
        # Words of the CMake calls, comments left out: every component named
        # there is one the library links.
        words = re.findall(r"[A-Za-z0-9_]+", re.sub(r"#.*", "", cmake))
        for w in sorted(set(words)):
            if w in rank and rank[w] > rank[c]:
                faults.append(f"src/{c}/CMakeLists.txt: links {w}, which comes after {c}")
        for f in sorted(folder.rglob("*")):
            if f.suffix not in (".cpp", ".hpp", ".h", ".c"):
                continue
            for n, line in enumerate(f.read_text(errors="replace").splitlines(), 1):
                m = include.match(line)
                if m and m.group(1) in rank and rank[m.group(1)] > rank[c]:
                    faults.append(f"{f.relative_to(root)}:{n}: includes {m.group(1)}, which comes after {c}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
