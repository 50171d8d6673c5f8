#!/usr/bin/env python3
"""Checks the program's library graph.

Reads the graph CMake wrote (library, its sources, its direct links) and
fails when
  - the libraries link each other in a cycle, or
  - a source (or a header of its library) includes a header of a library
    that its own library does not link, directly or through others.
A header belongs to the library that compiles the source of the same name
(include/<area>/<Name>.h for sources/<area>/<Name>.cpp or <Name>_linux.cpp);
a header without a source belongs to the library holding most sources of its
area. Headers of pixmill and packmill belong to those shared libraries.
"""

import collections
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([a-z0-9-]+/[A-Za-z0-9_/.-]+\.h)[>"]', re.M)
EXTERNAL = {"pixmill": "pixmill", "packmill": "packmill"}


def read_graph(path):
    sources, links, library = collections.defaultdict(list), collections.defaultdict(set), None
    with open(path, encoding="utf-8") as graph:
        for line in graph:
            kind, _, value = line.rstrip("\n").partition(" ")
            if kind == "library":
                library = value
                links[library]
            elif kind == "source":
                sources[library].append(os.path.normpath(value))
            elif kind == "link":
                links[library].add(value)
    return sources, links


def find_cycle(links):
    internal = {name: {l for l in deps if l in links} for name, deps in links.items()}
    state = {}

    def visit(node, path):
        state[node] = "open"
        for nxt in sorted(internal[node]):
            if state.get(nxt) == "open":
                return path + [node, nxt]
            if nxt not in state:
                found = visit(nxt, path + [node])
                if found:
                    return found
        state[node] = "done"
        return None

    for node in sorted(internal):
        if node not in state:
            found = visit(node, [])
            if found:
                return found
    return None


def reachable(links, start):
    seen, todo = set(), [start]
    while todo:
        node = todo.pop()
        for nxt in links.get(node, ()):
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    return seen


def main(root, graph_file):
    sources, links = read_graph(graph_file)
    cycle = find_cycle(links)
    if cycle:
        print("libraries link each other in a cycle: " + " -> ".join(cycle))
        return 1

    inc, src = os.path.join(root, "include"), os.path.join(root, "sources")
    owner, area_count = {}, collections.defaultdict(collections.Counter)
    for library, files in sources.items():
        for path in files:
            rel = os.path.relpath(path, src)
            if rel.startswith(".."):
                continue
            stem = re.sub(r"_linux$", "", os.path.splitext(rel)[0])
            if path.endswith((".cpp", ".c")):
                owner[stem + ".h"] = library
                area_count[os.path.dirname(rel)][library] += 1
    for area, counts in area_count.items():
        area_dir = os.path.join(inc, area)
        if os.path.isdir(area_dir):
            for name in os.listdir(area_dir):
                if name.endswith(".h"):
                    owner.setdefault(os.path.join(area, name), counts.most_common(1)[0][0])

    failures = []
    for library, files in sorted(sources.items()):
        allowed = reachable(links, library) | {library}
        for path in files:
            if not os.path.isfile(path) or not path.endswith((".cpp", ".c", ".h")):
                continue
            with open(path, encoding="utf-8", errors="replace") as code:
                for header in INCLUDE.findall(code.read()):
                    area = header.split("/")[0]
                    holder = EXTERNAL.get(area) or owner.get(header)
                    if holder is None or holder in allowed:
                        continue
                    failures.append(f"{os.path.relpath(path, root)} ({library}) includes {header} of {holder},"
                                    f" which {library} does not link")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
