#!/usr/bin/env python3
"""The floors of the engine's code: every area of <src> (a folder of it) sits on one floor and
includes, and links, only areas on its own floor or below; no circle runs between areas, on one
floor or across floors. A new area fails until it is given its floor here.

  check_floors.py <src folder> [<library links file>]

The library links file has one line per library of <src>: its name, its folder relative to <src>
and the libraries it links, tab-separated (the build writes it; see CMakeLists.txt).
"""
import os
import re
import sys

# From the ground up. Only the start-up wiring in main joins areas.
FLOORS = [
    ("logging, util and the performance spans", ["logging", "util", "spans"]),
    ("the platform layer", ["platform"]),
    ("the data types every area shares", ["camera", "capture", "config", "session", "error", "events"]),
    ("camera picture decoding and pixel conversion", ["pixels"]),
    ("the devices", ["device"]),
    ("keying, media, audio, presentations, ink, telemetry and the frame monitor",
     ["chroma", "video", "audio", "presentation", "ink", "telemetry", "perf"]),
    ("composing, recording, outputs, scenes, transcription and conversion",
     ["composite", "recording", "output", "scene", "transcription", "conversion"]),
    ("the frame loop and its outputs", ["pipeline"]),
    ("the application", ["app"]),
    ("the commands", ["tcp"]),
    ("the start-up wiring", ["main"]),
]
FLOOR_OF = {area: number for number, (_, areas) in enumerate(FLOORS) for area in areas}
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".S", ".in")
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([A-Za-z0-9_]+)/([^">]+)[">]')


def describe(area):
    return f"{area} (floor {FLOOR_OF[area]})"


def find_circle(edges):
    """One circle of the graph as a list of nodes (first == last), or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(edges):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def check_areas(areas):
    faults = []
    for area in areas:
        if area not in FLOOR_OF:
            faults.append(f"{area}: an area on no floor; give it its floor in tests/layering/check_floors.py")
    return faults


def check_includes(src, areas):
    faults = []
    edges = {}
    for area in areas:
        for folder, dirs, files in os.walk(os.path.join(src, area)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(folder, name)
                shown = os.path.relpath(path, src)
                with open(path, encoding="utf-8", errors="replace") as text:
                    for number, line in enumerate(text, 1):
                        match = INCLUDE.match(line)
                        if not match or match.group(1) not in areas or match.group(1) == area:
                            continue
                        other = match.group(1)
                        edges.setdefault(area, {}).setdefault(other, f"{shown}:{number}")
                        if area in FLOOR_OF and other in FLOOR_OF and FLOOR_OF[other] > FLOOR_OF[area]:
                            faults.append(f"{shown}:{number}: {describe(area)} includes "
                                          f"{other}/{match.group(2)} of {describe(other)} above it")
    circle = find_circle({a: set(b) for a, b in edges.items()})
    if circle:
        steps = ", ".join(f"{a} -> {b} ({edges[a][b]})" for a, b in zip(circle, circle[1:]))
        faults.append(f"a circle of includes: {steps}")
    return faults


def check_links(links_file, areas):
    faults = []
    area_of = {}
    linked = {}
    with open(links_file, encoding="utf-8") as text:
        for line in text:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 2 or not fields[0]:
                continue
            area = fields[1].split("/")[0]
            area_of[fields[0]] = area
            linked[fields[0]] = [d for d in fields[2:] if d]
    edges = {}
    for library in sorted(linked):
        area = area_of[library]
        for dependency in linked[library]:
            other = area_of.get(dependency)
            if other is None or other == area:
                continue
            edges.setdefault(area, {}).setdefault(other, f"{library} links {dependency}")
            if area in FLOOR_OF and other in FLOOR_OF and FLOOR_OF[other] > FLOOR_OF[area]:
                faults.append(f"{library} of {describe(area)} links {dependency} of {describe(other)} above it")
    circle = find_circle({a: set(b) for a, b in edges.items()})
    if circle:
        steps = ", ".join(f"{a} -> {b} ({edges[a][b]})" for a, b in zip(circle, circle[1:]))
        faults.append(f"a circle of library links: {steps}")
    return faults


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    src = argv[1]
    if not os.path.isdir(src):
        print(f"no source folder {src}", file=sys.stderr)
        return 2
    areas = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    faults = check_areas(areas) + check_includes(src, areas)
    if len(argv) == 3:
        faults += check_links(argv[2], areas)
    if faults:
        print(f"{len(faults)} places leave the floors:")
        for fault in faults:
            print(fault)
        return 1
    print(f"clean: {len(areas)} areas keep to their floors")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
