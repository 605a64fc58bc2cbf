#!/usr/bin/python3
"""How much of src/ says its contracts: per area, the share of function
definitions with a comment directly above them, and the invariant checks
(KORVI_ASSERT, KORVI_ASSERT_EXPENSIVE) per 1,000 lines.

  tools/contract_stats.py [--root DIR] [--depth N] [--json] [--bare] [AREA ...]

An area is a folder of src/ (--depth 1, the default: src/smb, src/db);
--depth 2 splits the folders that have sub-folders (src/db/kvf). Naming
areas limits the table to them. A comment counts as above a definition
when the line before its first line (past a template<> or attribute line)
ends a comment, or when such a comment stands above a declaration of the
same name in a header under src/ (an internal header's contract); a blank line between them does not count, since a reader
takes that comment for the one of whatever stood before. Definitions are
what ctags reports as functions in the .cpp and .h files. The table counts
them all, and apart the internal ones: those no public header under
include/ declares (an exported function's contract is its declaration's
comment, which the abi.comments test asks for). --bare lists,
instead of the table, the internal definitions with no comment above them, longest
first (path:line: name, lines), for whoever sets out to write contracts.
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
    """Per file, {first line: (name, last line)} of each function
    definition, and per header {line: name} of each declaration."""
    found = {}
    declared = {}
    if not paths:
        return found, declared
    cmd = ["ctags", "--output-format=json", "--fields=+ne", "--languages=C,C++", "--kinds-C=fp",
           "--kinds-C++=fp", "--extras=-F", "--sort=no", "-L", "-", "-f", "-"]
    out = subprocess.run(cmd, input="\n".join(paths), check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        tag = json.loads(line)
        if tag.get("_type") != "tag":
            continue
        path = os.path.normpath(tag["path"])
        if tag.get("kind") == "function":
            found.setdefault(path, {})[tag["line"]] = (tag["name"], tag.get("end", tag["line"]))
        elif tag.get("kind") == "prototype" and path.endswith(".h"):
            declared.setdefault(path, {})[tag["line"]] = tag["name"]
    return found, declared


def public_names(root):
    """The function names the public headers declare."""
    top = os.path.join(root, "include")
    if not os.path.isdir(top):
        return set()
    cmd = ["ctags", "--output-format=json", "--languages=C,C++", "--kinds-C=fp", "--kinds-C++=fp",
           "--extras=-F", "-R", "-f", "-", top]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return {json.loads(l)["name"] for l in out.splitlines() if json.loads(l).get("_type") == "tag"}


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
        defs, declared = definitions(files)
        public = public_names(".")
        # names whose declaration in an internal header carries the contract
        contracted = set()
        for path, decls in declared.items():
            with open(path, errors="replace") as fh:
                lines = fh.read().split("\n")
            contracted.update(name for first, name in decls.items() if commented(lines, first))
        stats = {}
        bare = []
        for path in files:
            with open(path, errors="replace") as fh:
                lines = fh.read().split("\n")
            a = stats.setdefault(area_of(os.path.normpath(path), depth),
                                 {"files": 0, "functions": 0, "commented": 0, "internal": 0,
                                  "internal_commented": 0, "lines": 0, "asserts": 0})
            a["files"] += 1
            a["lines"] += len(lines) - (1 if lines and lines[-1] == "" else 0)
            a["asserts"] += sum(len(ASSERT.findall(l)) for l in lines if not DEFINE.match(l))
            for first, (name, last) in defs.get(os.path.normpath(path), {}).items():
                a["functions"] += 1
                has = commented(lines, first) or name in contracted
                a["commented"] += has
                if name not in public:
                    a["internal"] += 1
                    a["internal_commented"] += has
                    if not has:
                        bare.append((path, first, name, last - first + 1))
    finally:
        os.chdir(here)
    return stats, bare


def share(part, whole):
    return 100.0 * part / whole if whole else 0.0


def row(name, a):
    per_k = 1000.0 * a["asserts"] / a["lines"] if a["lines"] else 0.0
    return "%-16s %6d %5.1f%% %6d %5.1f%% %8d %7d %6.2f" % (
        name, a["functions"], share(a["commented"], a["functions"]), a["internal"],
        share(a["internal_commented"], a["internal"]), a["lines"], a["asserts"], per_k)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=".")
    ap.add_argument("--depth", type=int, default=1)
    ap.add_argument("--json", action="store_true")
    ap.add_argument("--bare", action="store_true")
    ap.add_argument("areas", nargs="*")
    args = ap.parse_args()
    stats, bare = collect(args.root, args.depth)

    def wanted(area):
        return not args.areas or any(area == a or area.startswith(a + os.sep) for a in args.areas)

    stats = {k: v for k, v in stats.items() if wanted(k)}
    if args.bare:
        for path, first, name, length in sorted(bare, key=lambda b: (-b[3], b[0], b[1])):
            if wanted(area_of(os.path.normpath(path), 9)):
                print("%s:%d: %s, %d lines" % (path, first, name, length))
        return 0
    total = dict.fromkeys(next(iter(stats.values())), 0) if stats else {}
    for a in stats.values():
        for k in total:
            total[k] += a[k]
    if args.json:
        json.dump({"areas": stats, "total": total}, sys.stdout, indent=1, sort_keys=True)
        print()
        return 0
    print("%-16s %6s %6s %6s %6s %8s %7s %6s" % ("area", "funcs", "comm", "intern", "comm", "lines", "asserts",
                                                "/kloc"))
    for name in sorted(stats):
        print(row(name, stats[name]))
    print(row("total", total))
    return 0


if __name__ == "__main__":
    sys.exit(main())
