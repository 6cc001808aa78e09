#!/usr/bin/env python3
"""Checks the layers of the source tree through its #include lines.

Each folder of src/ may include only the folders below it:

    base  <  fs, guard  <  ftp, http, mail  <  ext  <  service  <  app

ftp, http and mail do not know each other, and nothing but app includes
service. An include that goes up or sideways, or a cycle between folders,
fails the check. Edges still waiting to be moved down are listed in
scripts/layer-exceptions.txt ("from -> to" per line); the check fails
when a listed edge no longer exists too, so that the list only shrinks.

    scripts/check-layers.py [--graph]   --graph prints the folder graph
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LEVEL = {"base": 0, "fs": 1, "guard": 1, "ftp": 2, "http": 2, "mail": 2,
         "ext": 3, "service": 4, "app": 5}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"')


def folder_edges():
    edges = {}
    for top in ("src", "app"):
        for dirpath, _, names in os.walk(os.path.join(ROOT, top)):
            for name in names:
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, ROOT)
                parts = rel.split(os.sep)
                src = "app" if parts[0] == "app" else parts[1]
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m or m.group(1) == src or m.group(1) not in LEVEL:
                            continue
                        edges.setdefault((src, m.group(1)), []).append(
                            "%s:%d" % (rel, number))
    return edges


def allowed(src, dst):
    if src not in LEVEL:
        return False
    if dst == "service":
        return src == "app"
    return LEVEL[dst] < LEVEL[src]


def cycles(edges):
    graph = {}
    for src, dst in edges:
        graph.setdefault(src, set()).add(dst)
    found = set()

    def walk(node, path):
        for nxt in sorted(graph.get(node, ())):
            if nxt in path:
                cycle = path[path.index(nxt):]
                found.add(" -> ".join(cycle + [nxt]))
            else:
                walk(nxt, path + [nxt])
    for start in sorted(graph):
        walk(start, [start])
    return sorted(found)


def main():
    edges = folder_edges()
    if "--graph" in sys.argv:
        for (src, dst), places in sorted(edges.items()):
            print("%-8s -> %-8s %3d" % (src, dst, len(places)))
        return 0
    listed = set()
    path = os.path.join(ROOT, "scripts", "layer-exceptions.txt")
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if line:
                    src, dst = [p.strip() for p in line.split("->")]
                    listed.add((src, dst))
    failures = []
    for (src, dst), places in sorted(edges.items()):
        if allowed(src, dst) or (src, dst) in listed:
            continue
        failures.append("%s -> %s goes against the layers:\n  %s" % (
            src, dst, "\n  ".join(places[:10])))
    for src, dst in sorted(listed - set(edges)):
        failures.append("%s -> %s is listed in layer-exceptions.txt but no longer "
                        "exists: remove the line" % (src, dst))
    unlisted = {e: p for e, p in edges.items() if e not in listed}
    for cycle in cycles(unlisted):
        failures.append("include cycle between folders: " + cycle)
    for line in failures:
        print("check-layers: " + line)
    if failures:
        return 1
    print("check-layers: %d folder edges, all going down the layers (%d listed "
          "exceptions)" % (len(edges), len(listed)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
