#!/usr/bin/env python3
"""Stack use of the library's functions from GCC's call graph files (-fcallgraph-info=su).

Reads the .ci files in a folder (one per object of the DLL), prints the largest frames and, for
each export, the deepest call path: the frames summed along the calls the compiler saw, the
failure paths included. Calls through a pointer are resolved where the library itself is the
callee (the front-end kernels its dispatch picks, the abort cell that holds the library's abort
path after burst.setup_extra); every other call through a pointer is a host function, whose stack
is the host's, and is listed once at the end.

    stack_report.py FOLDER [--top N] [--export NAME] [--limit-frame BYTES] [--limit-path BYTES]
"""

import argparse
import re
import sys
from pathlib import Path

# Calls through a pointer whose target is library code: a text of the calling source line, and
# the functions (by unmangled name) it may reach.
INDIRECT_TARGETS = [
    ("frontEnd(", ["cullkit::FrontEndAvx2(", "cullkit::FrontEndAvx512("]),
    ("g_hostTable.abort(", ["cullkit::AbortCallback("]),
]

NODE = re.compile(r'^node: \{ title: "([^"]*)"(?: label: "((?:[^"\\]|\\.)*)")?')
EDGE = re.compile(r'^edge: \{ sourcename: "([^"]*)" targetname: "([^"]*)"(?: label: "([^"]*)")?')
BYTES = re.compile(r"(\d+) bytes \((static|dynamic[^)]*)\)")


def symbol(title):
    # A file-local function's title is "file:mangled"; mangled names hold no colon.
    return title.rsplit(":", 1)[-1]


def load(folder):
    frames, names, calls, indirect = {}, {}, {}, []
    for ci in sorted(Path(folder).glob("*.ci")):
        for line in ci.read_text(errors="replace").splitlines():
            m = NODE.match(line)
            if m and m.group(2):
                title, label = m.group(1), m.group(2).split("\\n")
                b = BYTES.search(m.group(2))
                key = symbol(title)
                # A function called from this file but defined in another has a label without
                # bytes here; its own file gives them.
                if b:
                    frames[key] = (int(b.group(1)), b.group(2))
                else:
                    frames.setdefault(key, (0, "unknown"))
                names.setdefault(key, label[0])
                continue
            m = EDGE.match(line)
            if m:
                source, target, where = symbol(m.group(1)), m.group(2), m.group(3) or ""
                if target == "__indirect_call":
                    indirect.append((source, where))
                else:
                    calls.setdefault(source, set()).add(symbol(target))
    return frames, names, calls, indirect


def source_line(where):
    m = re.match(r"(.*):(\d+):\d+$", where)
    if not m:
        return ""
    try:
        return Path(m.group(1)).read_text(errors="replace").splitlines()[int(m.group(2)) - 1]
    except (OSError, IndexError):
        return ""


def resolve_indirect(frames, names, calls, indirect):
    unresolved = {}
    for source, where in indirect:
        text = source_line(where)
        hit = False
        for needle, targets in INDIRECT_TARGETS:
            if needle in text:
                for key, name in names.items():
                    if any(name.startswith(t) or (" " + t) in name for t in targets):
                        calls.setdefault(source, set()).add(key)
                        hit = True
        if not hit:
            unresolved.setdefault(text.strip(), where)
    return unresolved


def deepest(frames, calls, start):
    memo, onpath = {}, set()

    def walk(key):
        if key in memo:
            return memo[key]
        if key in onpath:  # recursion: the path stops at the repeat
            return (0, [])
        onpath.add(key)
        best = (0, [])
        for callee in calls.get(key, ()):
            depth = walk(callee)
            if depth[0] > best[0]:
                best = depth
        onpath.discard(key)
        own = frames.get(key, (0, "unknown"))[0]
        memo[key] = (own + best[0], [key] + best[1])
        return memo[key]

    return walk(start)


def short(name):
    name = re.sub(r"\(.*", "", name)
    return name.replace("cullkit::", "").replace("{anonymous}::", "")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--top", type=int, default=12)
    parser.add_argument("--export", action="append", help="only exports whose name contains this")
    parser.add_argument("--limit-frame", type=int, default=2048)
    parser.add_argument("--limit-path", type=int, default=3072)
    args = parser.parse_args()

    frames, names, calls, indirect = load(args.folder)
    if not frames:
        sys.exit(f"stack_report: no .ci files with frames in {args.folder}")
    unresolved = resolve_indirect(frames, names, calls, indirect)

    print(f"Largest frames (bytes, -fstack-usage), limit {args.limit_frame}:")
    for key in sorted(frames, key=lambda k: -frames[k][0])[: args.top]:
        size, kind = frames[key]
        mark = "  over" if size > args.limit_frame else ""
        print(f"  {size:6d} {kind:8s} {short(names[key])}{mark}")
    dynamic = [k for k in frames if frames[k][1] != "static"]
    if dynamic:
        print("Frames that are not static:", ", ".join(short(names[k]) for k in dynamic))

    exports = sorted(k for k in frames if re.match(r"cullkit_(JobEntry|Initialize|SetupExtra)", k))
    if args.export:
        exports = [k for k in exports if any(e in k for e in args.export)]
    print(f"\nDeepest call path from each export (bytes summed along the call graph), limit {args.limit_path}:")
    for key in exports:
        total, path = deepest(frames, calls, key)
        mark = "  over" if total > args.limit_path else ""
        print(f"  {total:6d} {key}{mark}")
        print("         " + " + ".join(f"{short(names.get(k, k))} {frames.get(k, (0,))[0]}" for k in path))

    if unresolved:
        print("\nCalls through a pointer taken as host functions (their stack is the host's):")
        for text, where in sorted(unresolved.items(), key=lambda t: t[1]):
            print(f"  {where.split('/src/')[-1]}: {text}")


if __name__ == "__main__":
    main()
