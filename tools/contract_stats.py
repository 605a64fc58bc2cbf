#!/usr/bin/python3
"""How much of src/ says its contracts: per area, the share of function
definitions with a comment directly above them, and the invariant checks
(KORVI_ASSERT, KORVI_ASSERT_EXPENSIVE) per 1,000 lines.

  tools/contract_stats.py [--root DIR] [--depth N] [--json] [AREA ...]

An area is a folder of src/ (--depth 1, the default: src/smb, src/db);
--depth 2 splits the folders that have sub-folders (src/db/kvf). Naming
areas limits the table to them. A comment counts as above a definition
when the line before its first line (past a template<> or attribute line)
ends a comment; a blank line between them does not count, since a reader
takes that comment for the one of whatever stood before. Definitions are
what ctags reports as functions in the .cpp and .h files.
"""
import argparse
import json
import os
import re
import subprocess
import sys

ASSERT = re.compile(r"\bKORVI_ASSERT(?:_EXPENSIVE)?\s*\(")
DEFINE = re.compile(r"^\s*#\s*define\b")
PREFIX = re.compile(r"^\s*(template\s*<.*>|\[\[.*\]\]|static|inline|constexpr|extern \"C\")\s*$")


def definitions(paths):
    """Per file, the first line of each function definition."""
    found = {}
    if not paths:
        return found
    cmd = ["ctags", "--output-format=json", "--fields=+n", "--languages=C,C++", "--kinds-C=f",
           "--kinds-C++=f", "--extras=-F", "--sort=no", "-L", "-", "-f", "-"]
    out = subprocess.run(cmd, input="\n".join(paths), check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        tag = json.loads(line)
        if tag.get("_type") == "tag" and tag.get("kind") == "function":
            found.setdefault(os.path.normpath(tag["path"]), set()).add(tag["line"])
    return found


def ends_comment(text):
    s = text.strip()
    return s.startswith("//") or s.endswith("*/") or s.startswith("/*") or s.startswith("* ") or s == "*"


def commented(lines, first):
    """Whether the definition starting at line first (1-based) has a
    comment directly above it."""
    i = first - 2
    # The signature's own first lines: a return type alone on its line
    # is rare here, a template<> or attribute line is not.
    while i >= 0 and PREFIX.match(lines[i]):
        i -= 1
    return i >= 0 and ends_comment(lines[i])


def area_of(path, depth):
    parts = path.split(os.sep)[1:]  # drop "src"
    dirs = parts[:-1]
    return os.path.join(*dirs[:depth]) if dirs else "."


def collect(root, depth):
    files = []
    for dirpath, _, names in os.walk(os.path.join(root, "src")):
        for n in sorted(names):
            if n.endswith((".cpp", ".h")):
                files.append(os.path.relpath(os.path.join(dirpath, n), root))
    here = os.getcwd()
    os.chdir(root)
    try:
        defs = definitions(files)
        stats = {}
        for path in files:
            with open(path, errors="replace") as fh:
                lines = fh.read().split("\n")
            a = stats.setdefault(area_of(os.path.normpath(path), depth),
                                 {"files": 0, "functions": 0, "commented": 0, "lines": 0, "asserts": 0})
            a["files"] += 1
            a["lines"] += len(lines) - (1 if lines and lines[-1] == "" else 0)
            a["asserts"] += sum(len(ASSERT.findall(l)) for l in lines if not DEFINE.match(l))
            for first in defs.get(os.path.normpath(path), ()):
                a["functions"] += 1
                a["commented"] += commented(lines, first)
    finally:
        os.chdir(here)
    return stats


def row(name, a):
    share = 100.0 * a["commented"] / a["functions"] if a["functions"] else 0.0
    per_k = 1000.0 * a["asserts"] / a["lines"] if a["lines"] else 0.0
    return "%-16s %6d %6d %5.1f%% %8d %7d %6.2f" % (name, a["functions"], a["commented"], share, a["lines"],
                                                   a["asserts"], per_k)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=".")
    ap.add_argument("--depth", type=int, default=1)
    ap.add_argument("--json", action="store_true")
    ap.add_argument("areas", nargs="*")
    args = ap.parse_args()
    stats = collect(args.root, args.depth)
    if args.areas:
        stats = {k: v for k, v in stats.items() if any(k == a or k.startswith(a + os.sep) for a in args.areas)}
    total = {"files": 0, "functions": 0, "commented": 0, "lines": 0, "asserts": 0}
    for a in stats.values():
        for k in total:
            total[k] += a[k]
    if args.json:
        json.dump({"areas": stats, "total": total}, sys.stdout, indent=1, sort_keys=True)
        print()
        return 0
    print("%-16s %6s %6s %6s %8s %7s %6s" % ("area", "funcs", "comm", "share", "lines", "asserts", "/kloc"))
    for name in sorted(stats):
        print(row(name, stats[name]))
    print(row("total", total))
    return 0


if __name__ == "__main__":
    sys.exit(main())
